#include "client/app/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace sorrel {

QTranslator* InstallQtTranslation(QCoreApplication& app) {
    // The program speaks simplified Chinese whatever the desktop's locale is.
    const QLocale programLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    // Dates, numbers and the desktop's file type names too (file dialogs, the task's type).
    QLocale::setDefault(programLocale);
    auto* translator = new QTranslator(&app);
    if (!translator->load(programLocale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

}  // namespace sorrel
