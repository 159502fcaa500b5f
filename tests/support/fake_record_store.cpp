/*
 * Serves an in-memory record store through the scripted HTTPS server. The constructor registers a
 * handler under the base path, and for each request Answer checks the bearer header, maps the path
 * to one of three collections and an optional record id, then lists, creates, reads, merges or
 * deletes JSON records keyed by their "key" text. Tests seed and inspect the same maps through Put
 * and Records. Put, Records and Answer each take the mutex before touching the maps, so a test
 * never reads a collection halfway through a server-side change.
 */
#include "support/fake_record_store.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace ravo::test {

namespace {

using nlohmann::json;

// A non-null body is serialized and labelled application/json; a null body leaves both headers and
// body empty, which is what the 204 of a delete needs.
ScriptedResponse Reply(int status, const json& body = nullptr) {
  ScriptedResponse response;
  response.status = status;
  if (!body.is_null()) {
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body.dump();
  }
  return response;
}

// The body is an object with a single "message" field, e.g. Refusal(404, "no such record") sends
// {"message":"no such record"}.
ScriptedResponse Refusal(int status, const std::string& message) { return Reply(status, {{"message", message}}); }

// A key is 1 to 64 bytes of ASCII letters, digits, '.', '_' or '-': "a.b-1" passes, while "" and
// "a b" fail. The unsigned char keeps isalnum defined for bytes above 127.
bool IsValidKey(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (unsigned char c : key) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Each '%' followed by two hex digits becomes that byte, and everything else is copied as is. So
// "a%2Eb" becomes "a.b", while a lone "%" or "%zz" stays literal.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where a request points: a collection, and a record id when it names one.
struct Address {
  std::string collection;
  // Empty when the path ends at "/records", which addresses the whole collection.
  std::optional<std::string> id;
};

// Tests `rest` (the path after the base path) against "/<collection>/records" for each collection.
// An exact match addresses the collection, and exactly one further segment addresses a record with
// a percent-decoded id. For example, "/games/@product/records/x%2Ey" gives kGame and "x.y", while
// an empty id or ".../records/a/b" gives nothing.
std::optional<Address> Locate(const std::string& rest) {
  for (const char* collection : {FakeRecordStore::kUserGlobal, FakeRecordStore::kUserProduct, FakeRecordStore::kGame}) {
    const std::string records = "/" + std::string(collection) + "/records";
    if (rest == records) return Address{collection, std::nullopt};
    if (rest.rfind(records + "/", 0) == 0) {
      const std::string id = rest.substr(records.size() + 1);
      if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
      return Address{collection, PercentDecoded(id)};
    }
  }
  return std::nullopt;
}

}  // namespace

// Shared with the handler lambda, so an answer under way keeps these maps alive even after the
// store is gone. basePath and authorization are written once, before the handler is registered,
// and are only read afterwards.
struct FakeRecordStore::State {
  std::string basePath;
  std::string authorization;
  std::mutex mutex;  // guards collections
  // Collection name to (record key to record).
  std::map<std::string, std::map<std::string, json>> collections;

  ScriptedResponse Answer(const LoggedRequest& request);
};

FakeRecordStore::FakeRecordStore(HttpsServer& server, const std::string& basePath, std::string bearerToken)
    : server_(server), basePath_(basePath), state_(std::make_shared<State>()) {
  state_->basePath = basePath;
  state_->authorization = "Bearer " + std::move(bearerToken);
  // The lambda captures the shared state by value rather than `this`.
  server_.Handle(basePath_ + "/", [state = state_](const LoggedRequest& request) { return state->Answer(request); });
}

// Registering a null handler removes this one. Pick skips null handlers, so later requests under
// the prefix fall back to scripts or to 404.
FakeRecordStore::~FakeRecordStore() { server_.Handle(basePath_ + "/", nullptr); }

void FakeRecordStore::Put(const std::string& collection, const json& record) {
  std::lock_guard lock(state_->mutex);
  // Stores the record under its "key" as given, without the checks a POST applies; at() throws if
  // there is no "key".
  state_->collections[collection][record.at("key").get<std::string>()] = record;
}

std::map<std::string, json> FakeRecordStore::Records(const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->collections.find(collection);
  // An unknown collection gives an empty map without creating it. The result is a copy taken under
  // the lock.
  return it == state_->collections.end() ? std::map<std::string, json>{} : it->second;
}

ScriptedResponse FakeRecordStore::State::Answer(const LoggedRequest& request) {
  // The checks run in this order: 401 for an absent or different Authorization header, then 404
  // for an unknown path, then 403 for any non-GET on game records. All of them happen before the
  // lock is taken.
  if (request.Header("Authorization") != authorization) return Refusal(401, "unauthorized");
  const std::optional<Address> address = Locate(request.Path().substr(basePath.size()));
  if (!address) return Refusal(404, "no such collection");
  const bool read = request.method == "GET";
  if (!read && address->collection == kGame) return Refusal(403, "game records are read-only for players");

  std::lock_guard lock(mutex);
  // operator[] creates an empty collection on first use, so a GET on a collection never written
  // answers 200 with [].
  std::map<std::string, json>& records = collections[address->collection];
  // Parsing without exceptions turns an empty or malformed body into a discarded value, which then
  // fails the is_object checks below.
  const json body = json::parse(request.body, nullptr, false);
  if (!address->id) {
    if (read) {
      json all = json::array();
      for (const auto& [key, record] : records) all.push_back(record);
      return Reply(200, all);
    }
    if (request.method != "POST") return Refusal(405, "method not allowed");
    if (!body.is_object() || !body.contains("key") || !body["key"].is_string() ||
        !IsValidKey(body["key"].get<std::string>())) {
      return Refusal(400, "a record needs a valid key");
    }
    const std::string key = body["key"].get<std::string>();
    // Duplicate keys are refused, so a POST never overwrites an existing record.
    if (records.count(key)) return Refusal(409, "record exists");
    records[key] = body;
    return Reply(201, body);
  }
  auto found = records.find(*address->id);
  if (found == records.end()) return Refusal(404, "no such record");
  if (read) return Reply(200, found->second);
  if (request.method == "DELETE") {
    records.erase(found);
    return Reply(204);
  }
  if (request.method != "PATCH") return Refusal(405, "method not allowed");
  if (!body.is_object()) return Refusal(400, "a record update is an object");
  // A "key" in an update must equal the addressed id. A PATCH of .../records/a with {"key":"b"}
  // gets 409; with {"key":"a"} it merges normally.
  if (body.contains("key") && body["key"] != *address->id) return Refusal(409, "a record keeps its key");
  json& record = found->second;
  // New content replaces the old kind of content.
  if (body.contains("blob")) record.erase("opaque");
  if (body.contains("opaque")) record.erase("blob");
  // The merge is shallow: each top-level field of the body overwrites or adds. For example,
  // {"key":"a","blob":1} patched with {"opaque":2} becomes {"key":"a","opaque":2}.
  record.update(body);
  return Reply(200, record);
}

}  // namespace ravo::test
