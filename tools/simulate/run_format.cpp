/*
 * Gathers the description of a run directory into one JSON document. Small helpers each build a
 * subtree (the constants, the files, the outputs of other programs), run_format_json joins them
 * under a format name and version, and write_run_format stores the text in the directory. Nothing
 * here depends on the options of a run: the document lists both spectra and all friction modes
 * whether or not a run uses them. Keys keep the order in which they are inserted, because the type
 * is ordered_json.
 */
#include "run_format.h"

#include "clv_pass.h"
#include "common/output_names.h"
#include "ns48_version.h"
#include "observables.h"
#include "outputs.h"
#include "run_directory.h"
#include "run_state.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/friction_modes.h"
#include "solver/J3.h"
#include "solver/tangent.h"
#include "text.h"

namespace simulate {
namespace {

using json = nlohmann::ordered_json;

// A file with no version of its own (the tables, the spectra) carries the
// version of its layout here.
constexpr int kTableFormatVersion = 1;

// A null pointer must not reach json's string constructor, so it becomes a JSON null here.
json or_null(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

json friction_modes() {
  json modes = json::array();
  // A mode that holds nothing has no target, so its default_target is null rather than a number a
  // reader might use.
  for (const ns48::FrictionModeRow& m : ns48::kFrictionModes)
    modes.push_back({{"mode", static_cast<int>(m.mode)},
                     {"equation", m.equation},
                     {"holds", or_null(m.holds)},
                     {"target_option", or_null(m.target_option)},
                     {"default_target", m.held == ns48::Held::kNothing ? json(nullptr) : json(m.default_target)}});
  return modes;
}

// The modes a state file holds, in mode-number order; the others are
// their conjugates and u(0, 0) is 0.
json upper_half_plane() {
  json modes = json::array();
  for (int s = 0; s < ns48::kModes; ++s) {
    int k1 = 0, k2 = 0;
    ns48::NUMS(&k1, &k2, s);
    // Two integers in braces make the array [k1, k2]. The position of a pair in the outer array is
    // its index s.
    modes.push_back({k1, k2});
  }
  return modes;
}

json constants() {
  return {{"steps_per_time_unit", ns48::HINV},
          {"time_step", ns48::kTimeStep},
          {"viscosity", ns48::kViscosity},
          {"window", ns48::N},
          {"upper_half_modes", ns48::kModes},
          {"dimension", ns48::kDim},
          {"upper_half_plane", upper_half_plane()},
          {"shells", kShellNorms},
          {"qr_interval", ns48::QR_INTERVAL},
          {"friction_modes", friction_modes()}};
}

// `header` picks the format name, "table" or "records". The columns are listed in both cases, so a
// reader can name the fields of a file of bare records too.
json table(const char* name, const std::vector<std::string>& columns, bool header) {
  return {{"name", name},
          {"format", header ? "table" : "records"},
          {"format_version", kTableFormatVersion},
          {"columns", columns}};
}

json files(const Geometry& g) {
  json f = json::object();
  f["options"] = {{"name", kOptionsFile},
                  {"format", "options"},
                  {"format_version", kOptionsFormatVersion},
                  {"version_comment", kOptionsVersionComment}};
  // The magic and the version come through functions because their constants are private to
  // run_state.cpp.
  f["checkpoint"] = {{"name", kCheckpointFile},
                     {"format", "checkpoint"},
                     {"format_version", checkpoint_format_version()},
                     {"magic", checkpoint_magic()}};
  f["summary"] = {{"name", kSummaryFile}, {"format", "ns48-summary"}, {"format_version", kSummaryFormatVersion}};
  f["observables"] = table(kObservablesFile, observables_columns(), true);
  f["shells"] = table(kShellsFile, shells_columns(g), true);
  f["series"] = table(kSeriesFile, {"t", "value"}, false);
  // Each kind gives two keys: "local" gives "spectrum.local" and "convergence.local".
  for (const SpectrumFiles& s : kSpectrumFiles) {
    f[std::string("spectrum.") + s.kind] = table(s.spectrum, {"j", "value"}, false);
    f[std::string("convergence.") + s.kind] = table(s.convergence, convergence_columns(g), true);
  }
  f["older_local_spectrum"] = table(kOldSpectrumFile, {"j", "value"}, false);
  f["snapshots"] = {{"name", kSnapshotsDirectory},
                    {"format", "directory of state files"},
                    {"prefix", kSnapshotPrefix},
                    {"digits", kSnapshotDigits},
                    {"suffix", kSnapshotSuffix}};
  f["parameter_sheet"] = {{"format", "parameter sheet"}, {"names", json::object()}};
  // JSON keys are strings, so a mode's number is turned into text to look up the name of its
  // sheet.
  for (const ns48::FrictionModeRow& m : ns48::kFrictionModes)
    f["parameter_sheet"]["names"][std::to_string(m.mode)] = ns48::parameter_sheet_name(m.mode);
  f["clv"] = {{"name", kClvSummaryFile}, {"format", "ns48-clv"}, {"format_version", kClvFormatVersion}};
  f["readme"] = {{"name", kReadmeFile}, {"format", "text"}};
  f["lock"] = {{"name", kLockFile}, {"format", "text"}};
  f["run_format"] = {{"name", kRunFormatFile}, {"format", "ns48-run-format"}, {"format_version", kRunFormatVersion}};
  return f;
}

json programs_json() {
  // The double braces matter: {{"output_prefix", x}} is an object with one member, while
  // {"output_prefix", x} would be an array of two strings.
  return {{"pairing", {{"output_prefix", programs::kPairingPrefix}}},
          {"histogram",
           {{"histogram_output", programs::kHistogramOutput}, {"fluctuation_output", programs::kFluctuationOutput}}}};
}

}  // namespace

nlohmann::ordered_json run_format_json(const Geometry& g) {
  return {{"format", "ns48-run-format"},
          {"format_version", kRunFormatVersion},
          {"program", "simulate"},
          {"version", NS48_VERSION},
          {"commit", NS48_COMMIT},
          {"constants", constants()},
          {"files", files(g)},
          {"programs", programs_json()}};
}

void write_run_format(const std::string& dir) {
  // The default Geometry is used, so the stored description has the columns of the 48-mode run.
  // dump ends without a line break, hence the added one.
  write_file_atomically(path_in(dir, kRunFormatFile), run_format_json().dump(2) + "\n");
}

}  // namespace simulate
