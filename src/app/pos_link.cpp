/*
 * Builds the shared Velk7Transport in the constructor, adding the metrics, health and log sinks to
 * options read from the start settings. CreateDownload builds the ReferenceDownload over that same
 * transport. LoadXMLs does nothing until CreateDownload has run. Stop and CloseConnections are
 * handed straight to the transport.
 */
#include "app/pos_link.h"

#include "menu/reference_download.h"
#include "velk7/transport.h"

namespace dinerva {

namespace {
TransportOptions WithReports(TransportOptions o, Metrics* metrics, DependencyHealth* health,
                             Log* log) {
  o.metrics = metrics;
  o.health = health;
  o.log = log;
  return o;
}
}  // namespace

PosLink::PosLink(const StartSettings& start, Metrics* metrics, DependencyHealth* health, Log* log)
    : transport_(std::make_unique<Velk7Transport>(
          WithReports(TransportOptions::FromSettings(start), metrics, health, log))) {}

PosLink::~PosLink() = default;

void PosLink::CreateDownload(const WorkingFolders& folders, Log& log, const Clock& clock,
                             ServerState& state, const Settings& settings,
                             const ServiceSettings& service, int pos_generation,
                             OlderPos& older_pos) {
  // download_ is declared after transport_, so it is destroyed first, while the transport it was
  // handed still exists.
  download_ = std::make_unique<ReferenceDownload>(ReferenceDownloadDeps{
      folders, log, clock, state, settings, service, *transport_, pos_generation, &older_pos});
}

void PosLink::LoadXMLs() {
  if (download_) download_->LoadXMLs();
}

void PosLink::Stop() { transport_->Stop(); }

void PosLink::CloseConnections() { transport_->CloseAllConnections(); }

}  // namespace dinerva
