#include "server/app.h"

int main() { return vek::server::Run(); }
