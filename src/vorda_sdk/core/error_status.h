// Result codes and identities of the library: every command, handler,
// message and entry point answers one ErrorStatus (0 Ok, anything else a
// failure); services are named by SubSystemId and their states by FsmState.
// The numbers travel between the library and the program and the names are
// printed in log lines, so both are fixed. Name lookups give "" for a number
// without a name (the gaps, or anything out of range). Thread-safe.
#pragma once

#include <cstdint>

namespace vorda {

// Each row X(name, value) is expanded twice: into enumerators here, and into the name table in
// error_status.cpp. Values are explicit and skip 44 and 76 to 80, so those numbers have no
// enumerator and their name is "". The name table is sized by VordaProvider_InvalidContext, so
// that entry must keep the largest value. A larger value elsewhere would make the table's Set
// write past its end.
#define VORDA_ERROR_STATUS_LIST(X) \
  X(Ok, 0) \
  X(UnknownError, 1) \
  X(CodingError_UnrecognizedEnumValue, 2) \
  X(CodingError_TickingASubSystemWhileWaitingForStartUp, 3) \
  X(CodingError_CallingStartUpFromInvalidState, 4) \
  X(WebRequest_BuildError, 5) \
  X(WebRequest_UnexpectedStateEncountered, 6) \
  X(WebRequest_InvalidURL, 7) \
  X(WebResponse_JsonParsingError, 8) \
  X(WebResponse_ContentIsNullOrEmpty, 9) \
  X(WebResponse_ReturnedUnexpectedStatusSendFailed, 10) \
  X(WebResponse_ResponseFailed, 11) \
  X(WebResponse_UnexpectedResponseCode, 12) \
  X(WebResponse_UnknownRequestHandlerError, 13) \
  X(WebResponse_BodyNotFound, 14) \
  X(WebResponse_BodyMalformed, 15) \
  X(WebResponse_ErrorWithResponseHeader, 16) \
  X(WebResponse_ExpectedAllResultsInOneRequest, 17) \
  X(WebResponse_InvalidAccessToken, 18) \
  X(WebResponse_Unauthorized, 19) \
  X(SendMessage_DestinationSubSystemNotFound, 20) \
  X(SendMessage_UnexpectedMessageTypeReceived, 21) \
  X(SendMessage_MalformedDiscoveryData, 22) \
  X(NullPtrEncountered, 23) \
  X(TimeOut_Retry, 24) \
  X(DiscoveryError_NoServiceEndpoint, 25) \
  X(Discovery_InvalidLocation, 26) \
  X(Sso_LoginResponseMissingAccessToken, 27) \
  X(Sso_LoginResponseMissingAccessTokenExpiresIn, 28) \
  X(Sso_LoginResponseMissingAccountId, 29) \
  X(Sso_LoginResponseMissingAccountType, 30) \
  X(Sso_LoginServerError, 31) \
  X(Sso_FailedToDeserializeAccountInfo, 32) \
  X(Sso_FailedSwitchRequiresRegion, 33) \
  X(Sso_AuthInjectMissingAccessToken, 34) \
  X(Sso_AuthInjectMissingAccessTokenExpiresIn, 35) \
  X(Sso_AuthInjectMissingRefreshToken, 36) \
  X(Sso_AuthInjectMissingRefreshTokenExpiresIn, 37) \
  X(SsoRefresh_RefreshTokenNotFound, 38) \
  X(SsoRefresh_AccessTokenExpirationNotFound, 39) \
  X(SsoRefresh_RefreshTokenExpirationNotFound, 40) \
  X(SsoRefresh_FailedToUpdateAccountInfo, 41) \
  X(Wallet_MaxWalletsExceeded, 42) \
  X(Wallet_CurrencyCodeNotFound, 43) \
  X(SsoAccountLinking_EmailEmptyOrNull, 45) \
  X(SsoAccountLinking_PasswordEmptyOrNull, 46) \
  X(SsoAccountLinking_UnexpectedResponseReceived, 47) \
  X(SsoAccountLinking_InvalidEmail, 48) \
  X(SsoAccountLinking_InvalidPassword, 49) \
  X(SsoAccountLinking_UserUnderage, 50) \
  X(SsoAccountLinking_IncorrectCredentials, 51) \
  X(SsoAccountLinking_VerificationIncomplete, 52) \
  X(SsoAccountLinking_EmailNotFound, 53) \
  X(SsoAccountLinking_AccountBanned, 54) \
  X(SsoAccountLinking_AccountLocked, 55) \
  X(SsoAccountLinking_FullAlreadyExists, 56) \
  X(SsoAccountLinking_FullAlreadyLinked, 57) \
  X(SsoAccountLinking_PlatformOrSocialAlreadyLinked, 58) \
  X(SsoLegalDocuments_ManifestNotReceived, 59) \
  X(SsoLegalDocuments_NoLegalDocumentsFound, 60) \
  X(SsoLegalDocuments_ProblemParsingManifest, 61) \
  X(SsoLegalDocuments_WaitingForDocumentRetrieval, 62) \
  X(Telemetry_EventNameIsNullOrEmpty, 63) \
  X(Telemetry_EventIndexOutOfRange, 64) \
  X(Telemetry_EventAlreadyRegistered, 65) \
  X(Telemetry_MaxNumQueueGroupsExceeded, 66) \
  X(Telemetry_InvalidQueueGroupConfiguration, 67) \
  X(Telemetry_MaxNumQueuesExceeded, 68) \
  X(Telemetry_QueueIndexOutOfRange, 69) \
  X(Telemetry_EventDataIsNullOrEmpty, 70) \
  X(Telemetry_FlushAttemptFailed, 71) \
  X(Telemetry_FlushInProgressFailed, 72) \
  X(Telemetry_AttemptingToTickQueueThatsOffline, 73) \
  X(Telemetry_UnknownQueueId, 74) \
  X(Telemetry_FlushAlreadyInProgress, 75) \
  X(Store_GetStoreItems_InvalidStoreId, 81) \
  X(PromoService_FetchingStores, 82) \
  X(PromoService_FetchingPromotions, 83) \
  X(Catalog_StoreInactive, 84) \
  X(Catalog_StoreNotFound, 85) \
  X(Catalog_CountryNotFound, 86) \
  X(Catalog_LocaleNotFound, 87) \
  X(Catalog_InvalidStoreId, 88) \
  X(Catalog_InvalidLocale, 89) \
  X(Catalog_InvalidCurrency, 90) \
  X(Catalog_OfferNotFound, 91) \
  X(CantExecuteCommand_StartupFsmNotInReadyState, 92) \
  X(CantExecuteCommand_ErrorStateIsNotOk, 93) \
  X(CantExecuteCommand_FeatureIsNotOffline, 94) \
  X(CantExecuteCommand_FeatureIsOffline, 95) \
  X(CantExecuteCommand_FeatureIsNotInReadyState, 96) \
  X(CantExecuteCommand_SsoMustBeLoggedIn, 97) \
  X(CantExecuteCommand_SsoAccountTypeMustBePlatform, 98) \
  X(CantExecuteCommand_DiscoveryNotCompletedSuccessfully, 99) \
  X(CantExecuteCommand_FeatureIsNotInCorrectFsmState, 100) \
  X(CantExecuteCommand_InvalidArguments, 101) \
  X(CantExecuteCommand_Sso_AlreadyLoggedIn, 102) \
  X(CantExecuteCommand_SsoAccountIsAlreadyLinked, 103) \
  X(CantExecuteCommand_SsoAccountIsNotLinked, 104) \
  X(CantExecuteCommand_NotInCompletedState, 105) \
  X(CantExecuteCommand_NotInValidMode, 106) \
  X(Matchmaker_StatusNotReady, 107) \
  X(Matchmaker_RequestMatchStatusFailed, 108) \
  X(CloudData_InvalidParameterOrBodyInRequest, 109) \
  X(CloudData_RecordAlreadyExists, 110) \
  X(CloudData_RecordNotFound, 111) \
  X(CloudData_InvalidCrudType, 112) \
  X(SsoAccountCreation_FirstNameEmptyOrNull, 113) \
  X(SsoAccountCreation_LastNameEmptyOrNull, 114) \
  X(SsoAccountCreation_DOBEmptyOrNull, 115) \
  X(SsoAccountCreation_LocaleEmptyOrNull, 116) \
  X(SsoAccountCreation_EmailEmptyOrNull, 117) \
  X(SsoAccountCreation_PasswordEmptyOrNull, 118) \
  X(Entitlements_InvalidRequestIdString, 119) \
  X(Purchasing_InvalidPurchase, 120) \
  X(VordaProvider_InvalidContext, 121)

// Fixed at 32 bits so a status crosses between the library and the program with the same number; 0
// is Ok and any other value is a failure.
enum class ErrorStatus : std::int32_t {
#define VORDA_ERROR_STATUS_ENUM(name, value) name = value,
  VORDA_ERROR_STATUS_LIST(VORDA_ERROR_STATUS_ENUM)
#undef VORDA_ERROR_STATUS_ENUM
};

// Values 9 and 10 are unused and print as "". Unlike ErrorStatus, the name table for this enum
// lists each enumerator by hand, so a new one needs its own row there or it prints as "". It also
// needs the table size raised if it exceeds SsoAccountCreation.
enum class SubSystemId : std::int32_t {
  Unknown = 0,
  SingleSignOn = 1,
  SsoHeartBeat = 2,
  SsoRefresh = 3,
  SsoLegalDocuments = 4,
  SsoAccountLinking = 5,
  Telemetry = 6,
  Discovery = 7,
  Entitlements = 8,
  Store = 11,
  Catalog = 12,
  PromoService = 13,
  PromoV2 = 14,
  Wallets = 15,
  Purchasing = 16,
  Matchmaker = 17,
  CloudData = 18,
  SsoAccountCreation = 19,
};

// These values index a plain name array in order, so a new state must be appended there at the
// same position.
enum class FsmState : std::int32_t { Offline = 0, Ready = 1, ResponsePending = 2, Completed = 3, TimeOut = 4 };

// Returns a pointer to a string literal held in a compile-time table, never null. Concurrent calls
// only read that table.
const char* getErrorStatusName(ErrorStatus status);
// Same as the status lookup: "" for 9, 10, negatives or anything above 19.
const char* getSubSystemIdName(SubSystemId id);
// Bounds-checked against the five names; any other value gives "".
const char* getFsmStateName(FsmState state);

// The failures a service recovers from by itself at its next tick (Ok is not one).
bool isRecoverableErrorStatus(ErrorStatus status);

}  // namespace vorda
