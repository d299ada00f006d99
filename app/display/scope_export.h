// The scope panel's export formats, from one table: the data formats the
// command-line tool writes (CSV, TSV, WAV, sigrok session, HDF5, recording)
// through the same writers, for the visible range or the range between the
// cursors, and PNG, the picture the panel shows with a caption (source,
// rate, time span) under it.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "display_model.h"
#include "scope_analysis.h"
#include "scope_source.h"

namespace morvik {

struct ScopeExportFormat {
    int controlId;    // the dialog's radio button
    const char* key;  // "csv", "png", "h5"...: the export format's name
    QString label;    // the radio button's text
    QString suffix;   // added to a file name that has none
    QString filter;   // the file dialog's filter
    bool picture;     // PNG: what is on screen, not a range of scans
};

// CSV first (the default), PNG last.
const std::vector<ScopeExportFormat>& ScopeExportFormats();
const ScopeExportFormat* FindScopeExportFormat(const char* key);

// Writes scans `range` of the chosen `channels` in a data format; the file
// is written beside the target and renamed over it once complete, so a
// failed export leaves an earlier file of that name as it was.
bool WriteScopeData(const ScopeExportFormat& format, const QString& path, IScopeSource& source,
                    ScanRange range, const std::vector<std::uint32_t>& channels, LsbToVoltFn convert,
                    const QString& sourceName, QString* error);

// "run.dat · 1 000 Hz · 0.250000 s – 0.749000 s (500 scans)".
QString ScopeCaption(const QString& sourceName, const ScopeFacts& facts, ScanRange range);

// The widget as shown, with `caption` on a strip under it.
bool WriteScopePicture(QWidget* shown, const QString& path, const QString& caption, QString* error);

}  // namespace morvik
