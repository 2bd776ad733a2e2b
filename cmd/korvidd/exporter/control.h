// What the web pages ask of the exporter: where an export's archive lies, to wake it for a new
// request, and to stop and delete an export. The daemon's Exporter implements it; handlers get
// it through app::Deps.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::exporter {

class Control {
 public:
  virtual ~Control() = default;

  // The archive of export `id` of `requester`, inside the export directory.
  virtual std::string TarPath(std::string_view requester, std::int64_t id) const = 0;
  // A new export request was filed: look for it now rather than after the idle pause.
  virtual void Wake() = 0;
  // Stops export `id` if it runs and waits until its archive is closed, then removes the
  // archive and the row. An export deleted before it started is never started.
  virtual Status DeleteExport(std::int64_t id, std::string_view requester) = 0;
};

}  // namespace korvid::exporter
