/*
 * Joins the application handle and the dispatcher into one object and turns the outcome of each
 * invoked call into a JSON envelope.
 */
#include "app/bridge.hpp"

namespace pm::app {

Json reply_envelope(const Result<Json>& reply) {
  Json out = Json::object();
  if (reply) out["ok"] = *reply;
  else out["err"] = reply.error();
  return out;
}

Bridge::Bridge(EventSink* events, Desktop* desktop, CommandTable table, unsigned async_threads)
    : app_(events, desktop), dispatcher_(app_, std::move(table), async_threads) {}

Bridge::~Bridge() { shutdown(); }

void Bridge::invoke(std::string name, Payload args, std::function<void(Json)> reply) {
  dispatcher_.invoke(std::move(name), std::move(args),
                     [reply = std::move(reply)](Result<Json> r) { reply(reply_envelope(r)); });
}

void Bridge::shutdown() {
  // The dispatcher goes first, because calls it is still finishing may use the state that App
  // shuts down next.
  dispatcher_.shutdown();
  app_.shutdown();
}

}  // namespace pm::app
