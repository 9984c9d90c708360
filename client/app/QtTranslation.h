// Qt's own texts (the buttons of message boxes, the file and folder dialogs) in the program's
// language, beside the program's Chinese captions.
#pragma once

class QCoreApplication;
class QTranslator;

namespace sorrel {

// Loads Qt's simplified-Chinese translation from the system's Qt translations folder and installs it
// in the application, which owns it. The translator, or null when the translation is not installed
// (Qt then shows its English texts).
QTranslator* InstallQtTranslation(QCoreApplication& app);

}  // namespace sorrel
