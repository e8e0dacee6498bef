// pm-host: the headless host. Reads one JSON command per line on stdin and
// answers one JSON line per command on stdout.
#include <iostream>
#include <string>

#include "app/app_info.hpp"
#include "core/json.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = pm::parse_json(line);
    pm::Json out;
    if (!req || !req->is_object()) {
      out = {{"id", nullptr}, {"err", "bad request"}};
    } else {
      out["id"] = req->value("id", pm::Json());
      if (req->value("cmd", "") == "ping") out["ok"] = "pong";
      else out["err"] = "unknown command";
    }
    std::cout << pm::dump_json(out) << std::endl;
  }
  return 0;
}
