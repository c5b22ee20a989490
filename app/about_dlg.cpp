#include "about_dlg.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "res/product_info.h"
#include "res/resource_ids.h"
#include "ui/dialog_units.h"
#include "ui/resource.h"

namespace {

// IDD_ABOUTBOX, in dialog units.
constexpr const char* FONT_NAME = "MS Sans Serif";
constexpr int FONT_POINTS = 8;
constexpr int DIALOG_CX = 217;
constexpr int DIALOG_CY = 55;

struct AboutItem {
    int nId;
    int x, y, cx, cy;
};
constexpr AboutItem ICON_ITEM = {IDC_STATIC, 11, 13, 21, 20};
constexpr AboutItem VERSION_ITEM = {IDC_STATIC, 40, 10, 119, 8};
constexpr AboutItem MAKER_ITEM = {IDC_STATIC, 40, 25, 119, 8};
constexpr AboutItem OK_ITEM = {IDOK, 151, 20, 59, 14};

constexpr const char* CONTROL_ID_PROPERTY = "controlId";

}  // namespace

CAboutDlg::CAboutDlg(QWidget* pOwner) : QDialog(pOwner) {
    setObjectName(QStringLiteral("IDD_ABOUTBOX"));
    setProperty(CONTROL_ID_PROPERTY, IDD_ABOUTBOX);
    // A modal frame with a caption and a close box: no resizing, minimising or help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("About " QUORVEL_NAME " :: " QUORVEL_URL));

    const QFont font = CDialogUnits::DialogFont(FONT_NAME, FONT_POINTS);
    setFont(font);
    const CDialogUnits units(font);
    setFixedSize(units.ToPixelsX(DIALOG_CX), units.ToPixelsY(DIALOG_CY));

    auto place = [&](QWidget* widget, const AboutItem& item) {
        widget->setGeometry(units.ToPixels(item.x, item.y, item.cx, item.cy));
        widget->setProperty(CONTROL_ID_PROPERTY, item.nId);
        m_controls.append(widget);
    };

    auto* icon = new QLabel(this);
    place(icon, ICON_ITEM);
    const int side = std::min(icon->width(), icon->height());
    icon->setPixmap(QApplication::windowIcon().pixmap(side, side));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // Plain text: no '&' mnemonics, no rich text.
    auto* version = new QLabel(QStringLiteral(QUORVEL_NAME " Version " QUORVEL_VERSION), this);
    version->setTextFormat(Qt::PlainText);
    place(version, VERSION_ITEM);

    auto* maker = new QLabel(QStringLiteral(QUORVEL_MAKER), this);
    maker->setTextFormat(Qt::PlainText);
    place(maker, MAKER_ITEM);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    place(ok, OK_ITEM);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
