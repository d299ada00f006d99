// Recordings named on Morvik's command line: each opened in a replay window,
// as a desktop viewer opens the files it is given.
#pragma once

#include <QList>
#include <QStringList>

namespace morvik {

class CAIReplayFrm;
class CMorvikApp;

// Opens each path through the replay template (a file that is no recording
// is refused with the usual message); answers the windows opened.
QList<CAIReplayFrm*> OpenRecordings(CMorvikApp& app, const QStringList& paths);

// Shows each window's whole recording ("全部显示"), once its min/max summary
// is there (waiting up to `timeoutMs` for one made in the background).
void ShowRecordingsWhole(const QList<CAIReplayFrm*>& windows, int timeoutMs);

}  // namespace morvik
