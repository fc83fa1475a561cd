// vek-verify: the arguments first (--help, --version, or none), then the service.
#include "server/app.h"
#include "server/startup.h"

int main(int argc, char** argv) {
  if (auto status = vek::server::HandleArguments(argc, argv, stdout, stderr)) return *status;
  return vek::server::Run();
}
