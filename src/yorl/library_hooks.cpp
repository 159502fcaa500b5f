/*
 * Installs the program's callbacks into the online-services library, then sets up the web
 * transport that the library's requests use. The hook table is read from the library, changed
 * field by field and written back, so any hook not set here keeps its installed value. The
 * transport settings are read, changed and written back the same way, and only their acceptance
 * decides the result. The promotions' store application ids are set on every call, either from the
 * settings or from the library's defaults.
 */
#include "yorl/library_hooks.h"

#include "platform/file_io.h"
#include "platform/resources.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/web_request_curl.h"
#include "vorda_sdk/services/promo_v2.h"
#include "yorl/adapters.h"
#include "yorl/json_adapters.h"

namespace ravo {

bool InstallYorlHooks(const DeploymentSettings& settings) {
  vorda::SdkHooks hooks = vorda::InstalledSdkHooks();
  hooks.logPrintf = &SdkLogPrintf;
  hooks.logAdapter = &SdkLogAdapter;
  hooks.logLevelWritten = &SdkLogLevelWritten;
  hooks.loadGuaranteedTelemetry = &LoadGuaranteedTelemetry;
  hooks.saveGuaranteedTelemetry = &SaveGuaranteedTelemetry;
  hooks.guaranteedTelemetryExists = &GuaranteedTelemetryExists;
  hooks.createJsonDocument = &CreateJsonDocument;
  hooks.destroyJsonDocument = &DestroyJsonDocument;
  hooks.createWebRequest = &vorda::CreateWebRequestCurl;
  vorda::InstallSdkHooks(hooks);

  vorda::WebTransportSettings transport = vorda::GetWebTransportSettings();
  // When the resource is missing, the error is logged and the root certificates already in the
  // transport settings are left as they were.
  if (auto roots = platform::ResourceBytes(platform::RT_RCDATA, platform::IDR_ROOT_CERTIFICATES)) {
    transport.rootCertificates = roots->data();
    transport.rootCertificatesSize = roots->size();
  } else {
    vorda::SdkLogAdapter(vorda::kSdkLogError, "The built-in root certificates are missing");
  }
  // Clears the extra certificates carried over from the current settings, so a call without a
  // readable CA file adds none.
  transport.extraCertificates.release();
  if (!settings.extraCaFile.empty()) {
    platform::ReadFileResult file = platform::ReadRegularFile(settings.extraCaFile);
    if (file.status == platform::ReadFileStatus::kOk) {
      transport.extraCertificates = file.bytes.c_str();
    } else {
      vorda::SdkLogPrintf(vorda::kSdkLogError, "Cannot read the extra CA file %s: %s", settings.extraCaFile.c_str(),
                          platform::DescribeReadFailure(file).c_str());
    }
  }
  transport.connectTo = settings.connectTo.c_str();

  const std::vector<std::string>& storeIds = settings.promoStoreApplicationIds;
  // Only exactly two ids are used; an empty list takes the defaults quietly, while one id, or
  // three or more, logs an error and takes the defaults.
  if (storeIds.size() == 2) {
    vorda::PromoV2::SetStoreApplicationIds(storeIds[0].c_str(), storeIds[1].c_str());
  } else {
    if (!storeIds.empty()) {
      vorda::SdkLogAdapter(vorda::kSdkLogError, "RAVO_PROMO_STORE_APP_IDS needs two application ids; the placeholders stay");
    }
    vorda::PromoV2::SetStoreApplicationIds(vorda::PromoV2::kDefaultStoreApplicationIds[0],
                                           vorda::PromoV2::kDefaultStoreApplicationIds[1]);
  }
  // The hooks above stay installed even when this returns false.
  return vorda::SetWebTransportSettings(transport);
}

}  // namespace ravo
