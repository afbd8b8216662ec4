// The line sender library, loaded the way a host loads it (LoadLibrary or dlopen), never linked.
#pragma once

#include <string>

#include "halvedo.h"

struct HostLibrary {
  void *module = nullptr;         // null when the load failed; then `error` says why
  std::string error;
  ComSend_Str_fn by_name = nullptr;
  ComSend_Str_fn by_ordinal = nullptr;  // ordinal 1; Windows only, null elsewhere

  static const HostLibrary &get();  // loaded once, for the whole test program
};
