// Anchors the platform library so it is never empty.
namespace pm::platform { int anchor = 0; }
