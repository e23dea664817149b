// The Qt 6 Widgets backend: real windows for the forms, a system tray icon
// (or, on desktops without a tray, a small window whose button opens the
// same menu), native file dialogs and message boxes, and marshalled calls
// over the Qt event loop.
//
// Only Qt's class names are declared here, so that users of the backend do
// not compile Qt's headers.
#pragma once

#include "Backend.h"

class QWidget;
class QMenu;

namespace orvik::forms {

// Builds the backend, and the QApplication when the process has none (argc
// and argv must then outlive the backend). Install it with
// Application->SetBackend.
std::unique_ptr<TFormsBackend> CreateQtBackend(int& argc, char** argv);

// For tools and tests, with the Qt backend installed (nullptr otherwise):
// builds the widgets of a form without showing it and returns its window.
QWidget* QtRealizeForm(TForm& form);
// The widget that shows a control, once its form is built.
QWidget* QtWidgetOf(const TComponent& component);
// The menu last built for a popup menu.
QMenu* QtMenuOf(const TPopupMenu& menu);
// The small window shown in place of a missing system tray, if any.
QWidget* QtTrayFallbackOf(const TTrayIcon& icon);

} // namespace orvik::forms
