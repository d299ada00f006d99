// A private dq4410-simd for a Qt test (the GoogleTest fixture's process
// helper, used without GoogleTest), plus waiting helpers.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

#include "sim_fixture.h"

// Waits, running events, until cond() holds or `ms` pass; returns cond().
template <class Cond>
bool WaitFor(Cond cond, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!cond()) {
        if (deadline.hasExpired()) return cond();
        QTest::qWait(10);
    }
    return true;
}
