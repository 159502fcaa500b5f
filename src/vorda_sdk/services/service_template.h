// The class every account and commerce service is built on. A service is
// a traits record (id, mode names, default factory), a class over
// StandardService<Traits> with its members, commands and response handler,
// and one line that makes its namespace's entry points. The provider
// contexts already start, tick and shut down every namespace, and discovery
// already hands each service its endpoint and every service the account.
//
// How to write one (wallets.h / wallets.cpp):
//
//   struct WalletsTraits : StandardServiceTraits {
//     static constexpr SubSystemId kId = SubSystemId::Wallets;
//     static constexpr const char* kModeNames[] = {"None", "FetchWallets", nullptr};
//     static SubSystem* Create();  // SdkNew<Wallets>(...)
//   };
//   class Wallets final : public StandardService<WalletsTraits> {
//    public:
//     static constexpr std::uint32_t kFetchWallets = 1;
//     ErrorStatus FetchWallets(const char* walletId) {
//       if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
//       if (!SdkStrHasText(walletId)) return ErrorStatus::CantExecuteCommand_InvalidArguments;  // not stored
//       if (!BeginRequest("/wallets/")) return getErrorStatus();  // 7 stored: no https endpoint
//       AppendPercentEncoded(url_, walletId);
//       SetRequestHeaders({ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl,
//                          ServiceHeader::Authorization});
//       return SendRequest(WebRequestMethod::Get, kFetchWallets);
//     }
//     ErrorStatus handleWebResponse(WebRequest* response) override {
//       if (ErrorStatus failed = ResponsePrologue(*response); failed != ErrorStatus::Ok) return failed;
//       if (ErrorStatus denied = CheckAccessDenied(*response); denied != ErrorStatus::Ok) return denied;
//       ...parse with ParseJsonObject and the JsonRead* readers; on success:
//       completeCommand();
//       return ErrorStatus::Ok;  // the delivery stores what the handler answers
//     }
//   };
//   // wallets.cpp, inside namespace vorda:
//   SubSystem* WalletsTraits::Create() { return SdkNew<Wallets>(); }
//   VORDA_SERVICE_ENTRY_POINTS(wallets, WalletsTraits)
//   namespace wallets {
//   ErrorStatus fetchWallets(const char* walletId, int context) {
//     return ForwardToService<Wallets>(context, [&](Wallets& service) { return service.FetchWallets(walletId); });
//   }
//   }  // namespace wallets
//
// Rules every service keeps: JSON only through the JSON interfaces and the
// JsonRead* readers (json_util.h); a request body through BuildJsonBody (a
// failure stores WebRequest_BuildError); HTTP only through SendRequest; ids
// in paths through AppendPercentEncoded; texts for fixed fields through
// CopyBounded; account changes to sign-on through SendAccountInfoUpdate
// (service_helpers.h); anything logged from a body or the account through
// MaskSecretsInJson. The state machine, lockouts, recovery and entry points
// are the base's (sub_system.h, service_unit.h).
//
// Threads: as SubSystem: commands, ticks and responses on the ticking thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "vorda_sdk/core/service_unit.h"
#include "vorda_sdk/core/sub_system.h"
#include "vorda_sdk/services/service_helpers.h"

namespace vorda {

// What every service's traits record shares.
struct StandardServiceTraits {
  // Shutting down an Offline service is refused with 95 (it is still removed).
  static constexpr LockoutMask kShutdownMask = lockout::kFsmStateNotOffline;
};

// The header lines a service request can carry; each request lists its own in order.
enum class ServiceHeader : std::uint8_t {
  Authorization,  // getAuthorizationHeader(): bearer or application, by useBearerAuth_
  UserAgent,      // the context's User-Agent
  ContentType,    // "application/json"
  CacheControl,   // "no-cache"
};

// The non-template part of every service: its request builder and checks.
class StandardServiceBase : public SubSystem {
 public:
  // Store the result, status Ok, signed in, discovered, neither pending nor Offline.
  static constexpr LockoutMask kCommandLockout = lockout::kCommand;
  static constexpr LockoutMask kResetToReadyLockout = lockout::kResetToReady;

  // For a service that sends nothing yet: the prologue's result.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

 protected:
  // kCommandLockout, its refusal stored; a command checks it first.
  ErrorStatus CheckCommandLockout();
  // 401 gives WebResponse_Unauthorized; 403 logs "Forbidden access: <its
  // "message">" at ERROR and gives WebResponse_InvalidAccessToken, or
  // WebResponse_JsonParsingError when its body is not a JSON object; any
  // other status Ok.
  ErrorStatus CheckAccessDenied(const WebRequest& response);
  // url_ := the base + `path`; the base is `baseUrl` when given, else the
  // discovered endpoint. A base that is empty or not "https://" stores and
  // gives WebRequest_InvalidURL (false): no token goes over anything else.
  bool BeginRequest(const char* path, const char* baseUrl = nullptr);
  // The request's header lines, exactly these in this order.
  void SetRequestHeaders(std::initializer_list<ServiceHeader> headers);
  // Sends url_ with the header lines set (the body, when given, as is) and
  // starts the command in `mode`; stores and gives what SendWebRequest
  // answers: Ok, or a failure the next tick recovers from.
  ErrorStatus SendRequest(WebRequestMethod method, std::uint32_t mode, const char* body = nullptr, bool stream = false);
  // At INFO: "<handler> response code: <status>", then, when the answer has
  // a body (any body, even empty, with `emptyBodyToo`), "<handler> response
  // body: " and the body as MaskSecretsInJson shows it, as two lines.
  void LogResponse(const char* handler, const WebRequest& response, bool emptyBodyToo = false);
  // A command's request with the usual header lines (User-Agent,
  // Content-Type, Cache-Control, Authorization) through SendRequest.
  ErrorStatus SendCommand(WebRequestMethod method, std::uint32_t mode, const char* body = nullptr);
  // A command without arguments or body: the lockout first, then `path` on
  // the endpoint through SendCommand.
  ErrorStatus SendPlainCommand(WebRequestMethod method, const char* path, std::uint32_t mode);
  // The same with the JSON object that `fill(JsonObject&)` writes as the
  // body; WebRequest_BuildError (stored, nothing sent) when it cannot be built.
  template <typename Fill>
  ErrorStatus SendJsonCommand(WebRequestMethod method, std::uint32_t mode, Fill&& fill) {
    SdkString body;
    if (!BuildJsonBody(body, fill)) return SetErrorStatus(ErrorStatus::WebRequest_BuildError);
    return SendCommand(method, mode, body.c_str());
  }
};

template <typename Traits>
class StandardService : public StandardServiceBase {
 public:
  using ServiceTraits = Traits;

  // A running service is shut down first (its refusal for an Offline one is
  // only logged). It runs after the derived destructor, so a service that
  // overrides shutDown calls ShutDownIfRunning in its own destructor.
  ~StandardService() override { ShutDownIfRunning(Traits::kShutdownMask); }

  SubSystemId getSubSystemId() const override { return Traits::kId; }
  const char* const* getModeNames() const override { return Traits::kModeNames; }
};

// For command entry points: the context's service, or null (an id beyond the table is logged).
template <typename ServiceClass>
ServiceClass* CommandTarget(int context) {
  return static_cast<ServiceClass*>(ServiceUnit<typename ServiceClass::ServiceTraits>::commandTarget(context));
}

// The body of every command entry point: runs `call(service)` on the
// context's service and gives the status it returns (Ok when it returns
// nothing); VordaProvider_InvalidContext, nothing stored and nothing run,
// when the context has no such service.
template <typename ServiceClass, typename Call>
ErrorStatus ForwardToService(int context, Call&& call) {
  ServiceClass* service = CommandTarget<ServiceClass>(context);
  if (!service) return ErrorStatus::VordaProvider_InvalidContext;
  if constexpr (std::is_void_v<std::invoke_result_t<Call, ServiceClass&>>) {
    std::forward<Call>(call)(*service);
    return ErrorStatus::Ok;
  } else {
    return std::forward<Call>(call)(*service);
  }
}

}  // namespace vorda
