// The process entry: configuration, logging, the collaborators built once at fixed places,
// the routes, the main and metrics listeners, and the graceful shutdown.
#pragma once

namespace vek::server {

// Runs the service until a clean shutdown (returns 0). Fatal events end the process with
// exit status 1 after one error record.
int Run();

}  // namespace vek::server
