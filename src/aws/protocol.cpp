// The call layer of the AWS services.
#include "aws/protocol.h"

namespace qvex::aws {

base::Result<std::string> CallQuery(const base::Context&, const ServiceClient&, std::string_view,
                                    const QueryParams&) {
  return base::Error("AWS query calls are not available yet");
}

base::Result<nlohmann::json> CallRESTJSON(const base::Context&, const ServiceClient&,
                                          std::string_view, std::string_view, const std::string&,
                                          const QueryParams&, const std::optional<nlohmann::json>&) {
  return base::Error("AWS REST-JSON calls are not available yet");
}

bool IsErrorCode(const base::Error& err, std::string_view code) {
  const APIError* e = base::errors::as<APIError>(err);
  return e != nullptr && e->code == code;
}

}  // namespace qvex::aws
