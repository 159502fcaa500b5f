// A record store for the fake online services: the three collections of
// cloud records ("users/@account", "users/@account/products/@product",
// "games/@product", each with its "/records"), kept in memory under a base
// path of the scripted HTTPS server, answering as the real store does:
//   POST .../records           201 and the record; 400 without a text "key"
//                              made of A-Z a-z 0-9 . _ - (at most 64); 409 for a key it has
//   GET  .../records[/<id>]    200 and every record (an array, by key) or the one; 404
//   PATCH .../records/<id>     200 and the merged record; 404; 400 for a body
//                              that is not an object; 409 for a "key" other than <id>
//   DELETE .../records/<id>    204; 404
// Every request needs "Authorization: Bearer <token>" (401 otherwise), and
// players may only read game records (403 with a "message").
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/https_server.h"

namespace ravo::test {

class FakeRecordStore {
 public:
  static constexpr const char* kUserGlobal = "users/@account";
  static constexpr const char* kUserProduct = "users/@account/products/@product";
  static constexpr const char* kGame = "games/@product";

  // Serves `server` under `basePath` (e.g. "/clouddata/v1") from now on,
  // until it is destroyed (an answer under way keeps the records it uses).
  FakeRecordStore(HttpsServer& server, const std::string& basePath, std::string bearerToken);
  ~FakeRecordStore();
  FakeRecordStore(const FakeRecordStore&) = delete;
  FakeRecordStore& operator=(const FakeRecordStore&) = delete;

  // Puts a record (with its "key") into a collection as it stands.
  void Put(const std::string& collection, const nlohmann::json& record);
  // The records of a collection, by key.
  std::map<std::string, nlohmann::json> Records(const std::string& collection) const;

 private:
  struct State;

  HttpsServer& server_;
  const std::string basePath_;
  const std::shared_ptr<State> state_;  // shared with the server's handler
};

}  // namespace ravo::test
