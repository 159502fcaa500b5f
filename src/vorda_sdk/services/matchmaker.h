// Matchmaking. A match is asked for in two steps: the create command's
// answer carries a match request id, and the service at once follows that
// request's status over a streamed GET of the matchmaking front end (a
// deployment value of the context's environment, not a discovered URL).
// Each JSON line of the stream reaches the message listeners as text, then
// the match listeners parsed; the line reporting the assigned game server
// completes the command with Ok, an error line completes it with
// Matchmaker_RequestMatchStatusFailed (108), as does a stream that ends
// without a match. When the stream ends after a match, the id and the
// assignment are cleared and the command completes again: listeners are
// where the assignment is read. A match request can also be cancelled.
//
// Threads: the ticking thread (commands, lines, answers and listeners; the
// match listeners run with their list's lock held).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

enum class MatchResponseStatus : std::int32_t {
  Unknown = 0,            // a status text the service does not know
  Submitted = 1,          // "submitted"
  WaitingForPlayers = 2,  // "waiting_for_players"
  Queried = 3,            // "queried"
  Matching = 4,           // "matching"
  Matched = 5,            // "matched": carries the assignment
  Allocated = 6,          // "allocated"
  Error = 7,              // a line with an error
};

struct ServerPort {
  SdkString name;
  std::int64_t port = 0;
};

// One line of the status stream, parsed.
struct MatchResponse {
  MatchResponseStatus status = MatchResponseStatus::Unknown;
  SdkString serverAddress;
  SdkVector<ServerPort> ports;
  std::uint32_t errorCode = 0;  // 200 when the line carries no error
  SdkString errorMessage;
};

using MatchListeners = ListenerList<const MatchResponse&>;
// (line text, its length), before the line is parsed.
using MatchMessageListeners = ListenerList<const char*, std::uint32_t>;

struct MatchmakerTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Matchmaker;
  static constexpr const char* kModeNames[] = {"None", "CreateMatchRequest", "RequestMatchStatus",
                                               "CancelMatchmaking", nullptr};
  static SubSystem* Create();
  // Remembers the context, whose environment names the front end.
  static ErrorStatus Prepare(SubSystem& service, int context);
};

class Matchmaker final : public StandardService<MatchmakerTraits> {
 public:
  static constexpr std::uint32_t kCreateMatchRequest = 1;
  static constexpr std::uint32_t kRequestMatchStatus = 2;
  static constexpr std::uint32_t kCancelMatchmaking = 3;

  Matchmaker();
  ~Matchmaker() override;

  // Commands: the lockout first (its refusal stored); a refused argument is
  // returned, not stored, and nothing is sent. While the last match's status
  // stream is still open both give Matchmaker_StatusNotReady (107).
  //
  // POST {matchmaker}/match-requests with `request`, a JSON object
  // (CantExecuteCommand_InvalidArguments otherwise). The status that follows
  // is read at "group-match-request/" with `group`, and a stream silent for
  // `timeoutSeconds` (0: no limit) is given up.
  ErrorStatus CreateMatchRequest(const char* request, bool group = false, std::uint32_t timeoutSeconds = 0);
  // DELETE {matchmaker}/match-requests/<id> of the current match request;
  // 107 without one. Any answer completes it and clears the match.
  ErrorStatus CancelMatchmaking();

  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // The streamed GET of the front end + "match-request/" + the id (percent-
  // encoded), with the lockout; 101 without an id; 7, nothing sent, without
  // a discovered endpoint or when the front end does not begin "https://"
  // and end with "/". Gives the stored status.
  virtual ErrorStatus RequestMatchStatus(const char* matchRequestId);
  // One line of the status stream (the link's data listener).
  virtual void HandleAssignmentMessage(const char* text, std::uint32_t length);
  // Reads one line into `response`; false for a line that is not a JSON
  // object, an error-free line without "result" or "status", or a match
  // without its "address" or "ports".
  bool ParseMatchResponse(const char* text, MatchResponse& response);

  MatchListeners& GetMatchListeners() { return matchListeners_; }
  MatchMessageListeners& GetMessageListeners() { return messageListeners_; }
  const SdkString& matchRequestId() const { return matchRequestId_; }
  MatchResponseStatus matchStatus() const { return matchStatus_; }
  const SdkString& serverAddress() const { return serverAddress_; }
  const SdkVector<ServerPort>& ports() const { return ports_; }

 private:
  friend struct MatchmakerTraits;

  ErrorStatus HandleMatchResponse(const WebRequest& response);
  // Empties the id and the assignment.
  void ClearMatch();

  int context_ = -1;
  SdkString matchRequestId_;
  MatchResponseStatus matchStatus_ = MatchResponseStatus::Unknown;
  SdkString serverAddress_;
  SdkVector<ServerPort> ports_;
  MatchListeners matchListeners_;
  MatchMessageListeners messageListeners_;
  std::uint32_t requestTimeoutSeconds_ = 0;
  bool group_ = false;
  // From the status request's submission until its end is handled: the
  // link stays bound meanwhile, so no other request may start.
  bool statusStreamOpen_ = false;
};

namespace matchmaker {
ErrorStatus createMatchRequest(const char* request, bool group, std::uint32_t timeoutSeconds, int context);
ErrorStatus requestMatchStatus(const char* matchRequestId, int context);
ErrorStatus cancelMatchmaking(int context);
}  // namespace matchmaker

}  // namespace vorda
