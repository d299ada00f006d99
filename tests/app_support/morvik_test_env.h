// What a test of the whole Morvik program sets up around it: the library
// binding, loaded once, and a configuration folder of its own for every test,
// so that each test starts with every instance slot and setting unset.
#pragma once

#include <memory>

#include <QTemporaryDir>
#include <QTest>

#include "shell/doc_template.h"
#include "shell/dq4410_binding.h"

// For initTestCase(): a library that does not load fails the program there.
inline void LoadLibraryOrFail() {
    QString error;
    QVERIFY2(morvik::LoadDQ4410Library(&error), qPrintable(error));
}

// For init(): a new empty folder for XDG_CONFIG_HOME; the previous one is
// removed.
class FreshConfigFolder {
public:
    void Renew() {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", m_dir->path().toLocal8Bit());
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The first view of the template's first document, as a View; null when
// there is none or it is of another type.
template <class View>
View* FirstView(morvik::CMultiDocTemplate* docTemplate) {
    if (docTemplate == nullptr || docTemplate->GetDocuments().isEmpty()) return nullptr;
    return dynamic_cast<View*>(docTemplate->GetDocuments().first()->GetFirstView());
}
