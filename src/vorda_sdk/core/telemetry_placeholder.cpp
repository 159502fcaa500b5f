// Telemetry until its service lands: it registers no events and sends nothing.
#include "vorda_sdk/core/placeholder_service.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

VORDA_PLACEHOLDER_SERVICE(telemetry, Telemetry)

namespace telemetry {
ErrorStatus registerEvent(std::uint32_t, const char*, int) { return ErrorStatus::Ok; }
}  // namespace telemetry

}  // namespace vorda
