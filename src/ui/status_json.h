// The documents of the status page: the state that the page shows (caption, status line,
// commands, the tablet grid and the figures beside it) as JSON. Pure functions of their
// inputs, so that what the page shows can be checked without a server.
//
// Every text becomes a JSON string (nlohmann-json escapes it); a text that is not valid
// UTF-8 is taken as windows-1251, the server's own code page. The page puts the strings
// into the document as text, never as markup.
#ifndef DINERVA_UI_STATUS_JSON_H_
#define DINERVA_UI_STATUS_JSON_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/dependency_health.h"
#include "core/metrics.h"
#include "menu/menu_preview.h"
#include "tablet/connection_registry.h"

namespace dinerva {

// The seven columns of the tablet grid.
inline constexpr const char* kGridHeader[7] = {"\u2116", "Type", "ID",    "IP",
                                               "State",  "Time", "Waiter"};

inline constexpr std::string_view kStatusNotStarted = "Server is not started";
inline constexpr std::string_view kStatusStarted = "Server is started";

// The command names, as the page shows them and as the command paths name them.
struct StatusCommandInfo {
  std::string_view id;     // the path: POST /api/command/<id>
  std::string_view label;  // the menu text
};
inline constexpr StatusCommandInfo kStatusCommands[5] = {
    {"clear", "Clear"},
    {"reload-images", "Reload images list"},
    {"reload-menu", "ReloadMenu"},
    {"reload-poster", "Reload Poster Data"},
    {"exit", "Exit"},
};

// "Dinerva - ver. " + `file_version` + " [ " + the program folder with a trailing
// separator + " ]".
std::string StatusCaption(std::string_view file_version, const std::filesystem::path& folder);

// Whether "ReloadMenu" is offered: `velk_connect` contains "124".
bool ShowsReloadMenu(std::string_view velk_connect);

// `s` as UTF-8: unchanged when it is valid UTF-8, otherwise converted from windows-1251.
std::string DisplayText(std::string_view s);

// The grid: {"header": [7 texts], "rows": [{"cells": [7 cells], "app_version": text,
// "last_seen_s": seconds, "operation", "outcome", "error", "failures"}]}. One row per
// entry in registry order; with no entry, one row of empty cells (and no app_version). A
// cell is a text, or null for the State of an entry in state 9, whose cell the page
// leaves as it was. When the tablet's last operation did not end ok, its State cell says
// so instead: "FAILED <operation> (<outcome>): <error>". Time is OpTime as hh:mm:ss,
// empty in state 0. `now` is the steady time the last-seen ages are measured to.
nlohmann::json GridJson(const std::vector<TConnection>& entries,
                        std::chrono::steady_clock::time_point now);

// The dependencies: [{"name", "target", "up", "checked", "since", "error", "detail"}], in
// the order given.
nlohmann::json DependenciesJson(const std::vector<DependencyStatus>& all);

// The figures beside the grid.
struct StatusFigures {
  std::optional<PosExchangeInfo> pos_last;  // the last exchange with the POS server
  uint64_t pos_errors = 0;
  struct Download {
    DateTime time;
    int fetched = 0;
    int failed = 0;
  };
  std::optional<Download> download;          // the last reference download
  std::optional<int64_t> archive_bytes;      // size of the menu archive, when it exists
  uint64_t bytes_pushed = 0;                 // bytes sent to tablets
  Metrics::OperationStats picture_bundles;   // operation 6: picture bundles pushed
  Metrics::OperationStats picture_confirms;  // operation 7: picture sets confirmed
  struct LoginLock {
    std::string address;  // dotted
    int64_t seconds_left = 0;
  };
  std::vector<LoginLock> login_locks;  // addresses whose logins are refused now
};

// The whole state document: {"caption", "status", "commands": [{"id", "label"}],
// "grid": GridJson, "figures": {...}}.
nlohmann::json StatusJson(std::string_view caption, bool server_started, bool show_reload_menu,
                          const std::vector<TConnection>& entries,
                          std::chrono::steady_clock::time_point now, const StatusFigures& figures);

// The menu preview: {"items": [{"kind": "group|category|dish|combo", "ident", "parent",
// "code", "title", and for dishes and combos "price" (null: none), "picture",
// "picture_found"}], "courses": [{"ident", "code", "name"}], "archive": [{"name", "size",
// "current"}], "problems": [text], "dishes", "without_price", "without_picture"}.
nlohmann::json MenuPreviewJson(const MenuPreview& preview);

// JSON text of `j` (invalid UTF-8 replaced, never thrown).
std::string DumpJson(const nlohmann::json& j);

}  // namespace dinerva

#endif  // DINERVA_UI_STATUS_JSON_H_
