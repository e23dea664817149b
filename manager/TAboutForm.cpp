// The About box (see TAboutForm.h).
#include "TAboutForm.h"

#include "OrvikDiscSettings.h"
#include "ToolControls.h"
#include "WebLinks.h"

namespace orvik::manager {

using orvik::tools::PlaceButton;
using orvik::tools::PlaceControl;
using orvik::tools::SetUpDialog;

TAboutForm::TAboutForm(TComponent* AOwner) : TForm(AOwner) {
    SetUpDialog(this, "AboutForm", std::string("About ") + kProductName, TPosition::ScreenCenter);
    (void)SetClientSize(380, 170);

    ProductLabel = PlaceControl<TLabel>(this, this, "ProductLabel", kProductName);
    VersionLabel =
        PlaceControl<TLabel>(this, this, "VersionLabel", std::string("Version ") + kProductVersion);
    SummaryLabel = PlaceControl<TLabel>(this, this, "SummaryLabel", kProductSummary);
    SummaryLabel->SetWordWrap(true);
    LicenceLabel =
        PlaceControl<TLabel>(this, this, "LicenceLabel", std::string("Licence: ") + kLicenceText);
    LicenceLabel->SetWordWrap(true);
    PageLabel = PlaceControl<TLabel>(this, this, "PageLabel", kHomepageAddress);
    PageLabel->SetLink(true);
    PageLabel->OnClick = [this](TObject* sender) { PageLabelClick(sender); };

    OkBitBtn = PlaceButton(this, this, "OkBitBtn", TBitBtnKind::OK);
}

void TAboutForm::PageLabelClick(TObject*) {
    (void)OpenAddress(kHomepageAddress);
}

} // namespace orvik::manager
