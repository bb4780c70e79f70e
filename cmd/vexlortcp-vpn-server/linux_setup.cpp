#include "cmd/vexlortcp-vpn-server/linux_setup.h"

namespace vx::server {

Result<std::shared_ptr<TunDevice>> setupLinuxVPN(const std::string&, int64_t, bool, debugStats*) {
  return Error::make("the Linux host setup is not built yet; run with --mock-echo");
}

}  // namespace vx::server
