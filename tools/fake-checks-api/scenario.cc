/*
 * Turns the JSON text of a scenario into the Scenario value that a fake server is started with.
 * ParseScenario walks the root keys and passes values on by shape: replies and tenants go to the
 * protobuf JSON reader, stream lists to ParseStreams and injected gRPC errors to ParseStatusRule.
 * Stream messages and raw replies are kept as bytes. Parsing is strict: an unknown key ends it
 * with an error that names the place, such as changes[0].messages[1], and no partly filled
 * Scenario is returned.
 */
#include "fake-checks-api/scenario.h"

#include <fstream>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "pb/watchmere/codec.h"

namespace fake_checks_api {
namespace {

using nlohmann::json;

// Names are matched exactly, case included. The table covers gRPC statuses only; registerStatus,
// telemetryStatus and vexaStatus are protobuf messages with codes of their own and do not pass
// through here.
const std::pair<const char*, grpc::StatusCode> kCodes[] = {
    {"OK", grpc::StatusCode::OK},
    {"CANCELLED", grpc::StatusCode::CANCELLED},
    {"UNKNOWN", grpc::StatusCode::UNKNOWN},
    {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
    {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
    {"ABORTED", grpc::StatusCode::ABORTED},
    {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
    {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
    {"INTERNAL", grpc::StatusCode::INTERNAL},
    {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
    {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
    {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
};

// Reads a protobuf-JSON value into m, rejecting unknown keys.
base::Error ToMessage(const json& value, google::protobuf::Message* m, const std::string& where) {
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  // The protobuf reader takes text, so the value already parsed is written out again first.
  auto status = google::protobuf::util::JsonStringToMessage(value.dump(), m, opts);
  if (!status.ok()) return base::New(where + ": " + std::string(status.message()));
  return {};
}

// Both keys are optional: one that is absent leaves the default of StatusRule, and an empty object
// is accepted. Callers with extra keys of their own must remove them first, because an unknown key
// is an error here.
base::Result<StatusRule> ParseStatusRule(const json& v, const std::string& where) {
  if (!v.is_object()) return base::New(where + ": want an object with \"code\" and \"message\"");
  StatusRule rule;
  for (const auto& [key, item] : v.items()) {
    if (key == "code") {
      if (!item.is_string() && !item.is_number_integer()) return base::New(where + ".code: want a name or number");
      // A number becomes decimal text so that one function handles both forms: 14 turns into "14"
      // and gives UNAVAILABLE, while -1 fails on its minus sign.
      auto code = ParseStatusCode(item.is_string() ? item.get<std::string>() : std::to_string(item.get<int>()));
      if (!code.Ok()) return base::Wrap(where + ".code", code.Error());
      rule.code = *code;
    } else if (key == "message") {
      if (!item.is_string()) return base::New(where + ".message: want a string");
      rule.message = item.get<std::string>();
    } else {
      return base::New(where + ": unknown key " + key);
    }
  }
  return rule;
}

// Spaces are skipped wherever they stand, even inside a pair. "0a 1F" gives the two bytes 0x0a (0
// * 16 + 10) and 0x1f (1 * 16 + 15). Empty text gives empty bytes, not an error.
base::Result<std::string> ParseHex(const std::string& text, const std::string& where) {
  std::string out;
  // The first digit of a pair still waiting for its second. -1 means none is waiting, since 0 is a
  // digit itself.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return base::New(where + ": not a hex digit: " + std::string(1, c));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // "abc" ends with c still waiting; it is refused rather than padded or dropped.
  if (high >= 0) return base::New(where + ": odd number of hex digits");
  return out;
}

// Stream messages are read as prototype's type.
base::Result<std::vector<StreamScript>> ParseStreams(const json& v, const std::string& where,
                                                     const google::protobuf::Message& prototype) {
  if (!v.is_array()) return base::New(where + ": want a list of streams");
  std::vector<StreamScript> scripts;
  for (size_t i = 0; i < v.size(); i++) {
    // Grows with the nesting so that an error shows its exact place, as in
    // changes[0].messages[1].delayMs.
    const std::string at = where + "[" + std::to_string(i) + "]";
    const json& s = v[i];
    if (!s.is_object()) return base::New(at + ": want an object");
    StreamScript script;
    for (const auto& [key, item] : s.items()) {
      if (key == "messages") {
        if (!item.is_array()) return base::New(at + ".messages: want a list");
        for (size_t j = 0; j < item.size(); j++) {
          const std::string mat = at + ".messages[" + std::to_string(j) + "]";
          const json& m = item[j];
          if (!m.is_object()) return base::New(mat + ": want an object");
          StreamMessage msg;
          // Tracks presence separately from the bytes, because an empty message such as {} can
          // marshal to zero bytes and is still a message.
          bool have = false;
          for (const auto& [mkey, mitem] : m.items()) {
            if (mkey == "delayMs") {
              if (!mitem.is_number_integer() || mitem.get<int64_t>() < 0)
                return base::New(mat + ".delayMs: want a non-negative integer");
              msg.delay_ms = mitem.get<int64_t>();
            } else if (mkey == "message") {
              // New makes an empty message of prototype's own type, Changes or AdHocRequest here,
              // and the caller owns it, hence the unique_ptr.
              std::unique_ptr<google::protobuf::Message> parsed(prototype.New());
              if (auto err = ToMessage(mitem, parsed.get(), mat + ".message")) return err;
              msg.bytes = watchmere::Marshal(*parsed);
              have = true;
            } else if (mkey == "raw") {
              if (!mitem.is_string()) return base::New(mat + ".raw: want a hex string");
              auto bytes = ParseHex(mitem.get<std::string>(), mat + ".raw");
              if (!bytes.Ok()) return bytes.Error();
              // These bytes are not checked against prototype, so a scenario can send data that
              // does not parse. The json type iterates keys in sorted order, so when an entry has
              // both "message" and "raw", raw comes second and replaces the message.
              msg.bytes = *bytes;
              have = true;
            } else {
              return base::New(mat + ": unknown key " + mkey);
            }
          }
          if (!have) return base::New(mat + ": want \"message\" or \"raw\"");
          script.messages.push_back(std::move(msg));
        }
      } else if (key == "end") {
        // A string must be one of the two words; a gRPC status has to be an object, so
        // "UNAVAILABLE" alone is refused. Without this key the script keeps its default end.
        if (item.is_string()) {
          auto end = item.get<std::string>();
          if (end == "close")
            script.end = StreamScript::End::kClose;
          else if (end == "hold")
            script.end = StreamScript::End::kHold;
          else
            return base::New(at + ".end: want \"close\", \"hold\" or a status");
        } else {
          auto status = ParseStatusRule(item, at + ".end");
          if (!status.Ok()) return status.Error();
          script.end = StreamScript::End::kError;
          script.error = *status;
        }
      } else {
        return base::New(at + ": unknown key " + key);
      }
    }
    scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace

// Tries the names first, then plain decimal digits.
base::Result<grpc::StatusCode> ParseStatusCode(std::string_view name) {
  for (const auto& [n, code] : kCodes) {
    if (name == n) return code;
  }
  // At most three digits keeps stoi within 0 to 999, so it cannot throw. The number is not looked
  // up in kCodes: 99 is passed on as a status code without a name.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos && name.size() < 4) {
    return static_cast<grpc::StatusCode>(std::stoi(std::string(name)));
  }
  return base::New("unknown status code " + std::string(name));
}

base::Result<Scenario> ParseScenario(std::string_view text) {
  // With exceptions off, bad input yields a discarded value, which the next line turns into an
  // ordinary error.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return base::New("scenario: not valid JSON");
  if (!root.is_object()) return base::New("scenario: want a JSON object");
  Scenario sc;
  // Replies carry an OK status unless the scenario says otherwise.
  sc.register_result.mutable_probe();
  // Calling the mutable accessor is enough to make the field present, even though nothing is set
  // in it.
  sc.register_result.mutable_status();
  sc.telemetry_reply.mutable_status();
  for (const auto& [key, item] : root.items()) {
    if (key == "token") {
      if (!item.is_string()) return base::New("token: want a string");
      sc.token = item.get<std::string>();
    } else if (key == "probe") {
      if (auto err = ToMessage(item, sc.register_result.mutable_probe(), "probe")) return err;
    } else if (key == "registerStatus") {
      // Fills a different field of the same register_result as "probe", so either key may be given
      // without the other.
      if (auto err = ToMessage(item, sc.register_result.mutable_status(), "registerStatus")) return err;
    } else if (key == "tenants") {
      if (!item.is_array()) return base::New("tenants: want a list");
      for (size_t i = 0; i < item.size(); i++) {
        watchmere::Tenant t;
        if (auto err = ToMessage(item[i], &t, "tenants[" + std::to_string(i) + "]")) return err;
        // Keyed by the tenant's own id; if two entries share an id, the later one wins.
        sc.tenants[t.id()] = t;
      }
    } else if (key == "changes") {
      // The default instance only tells ParseStreams which type to create; it is not modified.
      auto scripts = ParseStreams(item, "changes", watchmere::Changes::default_instance());
      if (!scripts.Ok()) return scripts.Error();
      sc.changes = std::move(*scripts);
    } else if (key == "adHoc") {
      auto scripts = ParseStreams(item, "adHoc", watchmere::AdHocRequest::default_instance());
      if (!scripts.Ok()) return scripts.Error();
      sc.ad_hoc = std::move(*scripts);
    } else if (key == "telemetryStatus") {
      if (auto err = ToMessage(item, sc.telemetry_reply.mutable_status(), "telemetryStatus")) return err;
    } else if (key == "vexaStatus") {
      if (auto err = ToMessage(item, sc.vexa_reply.mutable_status(), "vexaStatus")) return err;
    } else if (key == "errors") {
      if (!item.is_object()) return base::New("errors: want an object keyed by method path");
      for (const auto& [method, list] : item.items()) {
        const std::string at = "errors[" + method + "]";
        if (!list.is_array()) return base::New(at + ": want a list");
        for (size_t i = 0; i < list.size(); i++) {
          const std::string eat = at + "[" + std::to_string(i) + "]";
          // A copy, because the keys handled here are erased from it below and the list is const.
          json status = list[i];
          if (!status.is_object()) return base::New(eat + ": want an object");
          InjectedError e;
          // The contains test comes first because operator[] on a non-const object would insert a
          // missing key as null. An absent key leaves the default of InjectedError.
          if (status.contains("times")) {
            if (!status["times"].is_number_integer() || status["times"].get<int>() < 1)
              return base::New(eat + ".times: want a positive integer");
            e.times = status["times"].get<int>();
            // Erased so that ParseStatusRule does not meet it as an unknown key. {"code":
            // "UNAVAILABLE", "times": 2} sets e.times to 2 and leaves {"code": "UNAVAILABLE"} to
            // parse.
            status.erase("times");
          }
          if (status.contains("forever")) {
            if (!status["forever"].is_boolean()) return base::New(eat + ".forever: want true or false");
            e.forever = status["forever"].get<bool>();
            status.erase("forever");
          }
          if (status.contains("hold")) {
            if (!status["hold"].is_boolean()) return base::New(eat + ".hold: want true or false");
            e.hold = status["hold"].get<bool>();
            status.erase("hold");
          }
          auto rule = ParseStatusRule(status, eat);
          if (!rule.Ok()) return rule.Error();
          e.status = *rule;
          // Keeps the order of the list for each method. A method with an empty list gets no
          // entry.
          sc.errors[method].push_back(e);
        }
      }
    } else if (key == "rawReplies") {
      if (!item.is_object()) return base::New("rawReplies: want an object keyed by method path");
      for (const auto& [method, hex] : item.items()) {
        const std::string at = "rawReplies[" + method + "]";
        if (!hex.is_string()) return base::New(at + ": want a hex string");
        auto bytes = ParseHex(hex.get<std::string>(), at);
        if (!bytes.Ok()) return bytes.Error();
        // Stored unchecked, so a reply need not be a valid message of the method. An empty string
        // still makes an entry, with zero bytes.
        sc.raw_replies[method] = *bytes;
      }
    } else {
      return base::New("scenario: unknown key " + key);
    }
  }
  return sc;
}

// Reads the whole file before parsing. An empty file is not a read error; it fails in
// ParseScenario as invalid JSON, and both kinds of failure carry the path.
base::Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::New("reading scenario " + path + ": cannot open");
  std::stringstream buf;
  buf << in.rdbuf();
  auto sc = ParseScenario(buf.str());
  if (!sc.Ok()) return base::Wrap("reading scenario " + path, sc.Error());
  return sc;
}

}  // namespace fake_checks_api
