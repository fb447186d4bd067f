// The server's link to the central POS server: the one transport that every operation
// shares (its cache of idle connections lives as long as the server), and the reference
// download built on it.
// The central-server headers stay behind this unit, out of the server's own header.
//
// Threads: created and destroyed on the main thread; the members may be called from any
// thread once created (the transport and the download are thread-safe themselves).
#ifndef DINERVA_APP_POS_LINK_H_
#define DINERVA_APP_POS_LINK_H_

#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/dependency_health.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/older_pos.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/working_folders.h"

namespace dinerva {

class Velk7Transport;
class ReferenceDownload;

class PosLink {
 public:
  // The transport with the options of `start` (PosReplyTimeout), counting its exchanges in
  // `metrics`, reporting the POS's health to `health` and readable failure lines to `log`
  // (each may be null; each must outlive this object).
  explicit PosLink(const StartSettings& start, Metrics* metrics = nullptr,
                   DependencyHealth* health = nullptr, Log* log = nullptr);
  ~PosLink();
  PosLink(const PosLink&) = delete;
  PosLink& operator=(const PosLink&) = delete;

  // Builds the reference download; every reference must outlive this object.
  void CreateDownload(const WorkingFolders& folders, Log& log, const Clock& clock,
                      ServerState& state, const Settings& settings, const ServiceSettings& service,
                      int pos_generation, OlderPos& older_pos);

  Velk7Transport& transport() { return *transport_; }
  // nullptr until CreateDownload.
  ReferenceDownload* download() { return download_.get(); }

  // The reference refresh of an announcement; nothing before CreateDownload.
  void LoadXMLs();
  // Shutdown, first step: every exchange with the central server, running or to come,
  // ends within about 200 ms, and the cached connections are closed at once.
  void Stop();
  // Closes the cached connections to the central server (at shutdown).
  void CloseConnections();

 private:
  std::unique_ptr<Velk7Transport> transport_;
  std::unique_ptr<ReferenceDownload> download_;
};

}  // namespace dinerva

#endif  // DINERVA_APP_POS_LINK_H_
