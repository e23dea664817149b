// orvik-render-forms: renders the program's forms through the Qt backend,
// offscreen, into PNG files for review. A developer tool, not part of the
// product.
//
// Each form is one line of kForms: a name (the PNG's file name) and a
// function that builds the form with the given owner. New forms join there.
#include "CapturePreviews.h"
#include "SettingsPreviews.h"
#include "ToolPreviews.h"
#include "TrayMenuPreview.h"
#include "demo/FormsDemo.h"
#include "qt/QtBackend.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace orvik::forms;

struct TFormEntry {
    const char* Name;
    TForm* (*Build)(TComponent* owner);
};

const TFormEntry kForms[] = {
    {"demo", [](TComponent* owner) -> TForm* { return CreateOwnedForm<TFormsDemoForm>(owner); }},
    {"tray-menu", BuildTrayMenuPreview},
    {"more-drives", BuildMoreDrivesPreview},
    {"drive-letter", BuildDriveLetterPreview},
    {"about", BuildAboutPreview},
    {"input-password", BuildPasswordPreview},
    {"verify-uif", BuildVerifyPreview},
    {"compress", BuildCompressPreview},
    {"decompress", BuildDecompressPreview},
    {"make-image", BuildMakeImagePreview},
    {"capture-progress", BuildCaptureProgressPreview},
    {"select-track", BuildSelectTrackPreview},
};

void Usage(FILE* to) {
    std::fprintf(to, "usage: orvik-render-forms [--out DIR] [--list] [NAME...]\n"
                     "Renders the forms offscreen into DIR/NAME.png (DIR defaults to the\n"
                     "current folder). Without NAME every form is rendered.\n");
}

const TFormEntry* FindForm(const char* name) {
    for (const TFormEntry& entry : kForms)
        if (std::strcmp(entry.Name, name) == 0)
            return &entry;
    return nullptr;
}

// The window's picture under a plain title bar with its caption, as a desktop would frame
// it (offscreen windows have no frame), so that the caption can be reviewed as well. A
// caption wider than the window is cut with an ellipsis, as title bars do.
QPixmap Framed(QWidget& window) {
    const QPixmap body = window.grab();
    const qreal scale = body.devicePixelRatio();
    const int width = qRound(body.width() / scale);
    const QFontMetrics metrics(window.font());
    const int bar = metrics.height() + 10;
    QPixmap framed(body.width(), body.height() + qRound(bar * scale));
    framed.setDevicePixelRatio(scale);
    framed.fill(window.palette().color(QPalette::Window));
    QPainter painter(&framed);
    painter.fillRect(QRect(0, 0, width, bar), window.palette().color(QPalette::Dark));
    painter.setPen(window.palette().color(QPalette::BrightText));
    painter.setFont(window.font());
    const QRect text(8, 0, width - 16, bar);
    painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(window.windowTitle(), Qt::ElideRight, text.width()));
    painter.drawPixmap(0, bar, body);
    return framed;
}

bool Render(const TFormEntry& entry, const QString& folder) {
    TForm* form = entry.Build(Application);
    QWidget* window = QtRealizeForm(*form);
    bool ok = false;
    if (window) {
        window->adjustSize();
        window->show();
        QApplication::processEvents();
        const QString path = QDir(folder).filePath(QString::fromUtf8(entry.Name) + ".png");
        ok = Framed(*window).save(path, "PNG");
        std::fprintf(ok ? stdout : stderr, "%s: %s\n", ok ? "wrote" : "cannot write",
                     path.toLocal8Bit().constData());
    }
    TComponent::Free(form);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QString folder = QStringLiteral(".");
    bool list = false;
    std::vector<const TFormEntry*> chosen;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--list") == 0) {
            list = true;
        } else if (std::strcmp(arg, "--out") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvik-render-forms: --out needs a folder\n");
                return 2;
            }
            folder = QString::fromLocal8Bit(argv[++i]);
        } else if (const TFormEntry* entry = FindForm(arg)) {
            chosen.push_back(entry);
        } else {
            std::fprintf(stderr, "orvik-render-forms: no form named \"%s\" (see --list)\n", arg);
            return 2;
        }
    }
    if (list) {
        for (const TFormEntry& entry : kForms)
            std::printf("%s\n", entry.Name);
        return 0;
    }
    if (chosen.empty())
        for (const TFormEntry& entry : kForms)
            chosen.push_back(&entry);

    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "orvik-render-forms: cannot create folder %s\n",
                     folder.toLocal8Bit().constData());
        return 1;
    }
    int qtArgc = 1;
    Application->SetBackend(CreateQtBackend(qtArgc, argv));
    Application->Initialize();
    int failures = 0;
    for (const TFormEntry* entry : chosen)
        failures += Render(*entry, folder) ? 0 : 1;
    // The Qt application goes with the backend, before static destruction.
    Application->SetBackend(CreateHeadlessBackend());
    return failures == 0 ? 0 : 1;
}
