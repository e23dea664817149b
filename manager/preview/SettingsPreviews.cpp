// The settings dialogs as pictures (see SettingsPreviews.h).
#include "SettingsPreviews.h"

#include "PreviewDevice.h"
#include "TAboutForm.h"
#include "TOrvikCDLForm.h"
#include "TOrvikInputPwdForm.h"
#include "TOrvikMoreDriverForm.h"
#include "TOrvikUIFVerifyProcForm.h"

using namespace orvik::forms;
using namespace orvik::manager;
using orvik::manager::preview::TPreviewDevice;

TForm* BuildMoreDrivesPreview(TComponent* owner) {
    TPreviewDevice device;
    return CreateOwnedForm<TMoreDriverForm>(owner);
}

TForm* BuildDriveLetterPreview(TComponent* owner) {
    TPreviewDevice device;
    return CreateOwnedForm<TOrvikCDLForm>(owner, preview::kPreviewEmptyDrive);
}

TForm* BuildAboutPreview(TComponent* owner) {
    return CreateOwnedForm<TAboutForm>(owner);
}

TForm* BuildPasswordPreview(TComponent* owner) {
    auto* form = CreateOwnedForm<orvik::tools::TOrvikInputPasswordForm>(owner);
    form->PwdEdit->UserInput("secret");
    return form;
}

TForm* BuildVerifyPreview(TComponent* owner) {
    auto* form = CreateOwnedForm<orvik::tools::TOrvikUIFVerifyProcForm>(owner);
    (void)form->CompressGauge->SetRange(0, 100);
    form->CompressGauge->SetProgress(40);
    return form;
}
