// How long the window thread went without running its events.
#pragma once

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>

// Longest pause of the window thread while `ms` pass: a 10 ms timer's largest
// gap between ticks.
inline qint64 LongestStall(int ms) {
    QElapsedTimer since;
    since.start();
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, since.restart()); });
    tick.start();
    QTest::qWait(ms);
    return longest;
}
