// The tools' dialogs as pictures (see ToolPreviews.h).
#include "ToolPreviews.h"

#include "TOrvikCompressForm.h"
#include "TOrvikDecompressForm.h"

using namespace orvik::forms;
using namespace orvik::tools;

TForm* BuildCompressPreview(TComponent* owner) {
    auto* form = CreateOwnedForm<TOrvikISOCompressForm>(owner);
    form->SrcFileEdit->UserInput("/home/user/images/disc.iso");
    (void)form->DstFileEdit->UserInput("/home/user/images/disc.uif");
    form->PwdCheckBox->Click();
    form->PwdEdit->UserInput("secret");
    form->CPwdEdit->UserInput("secret");
    return form;
}

TForm* BuildDecompressPreview(TComponent* owner) {
    auto* form = CreateOwnedForm<TOrvikISODecompressForm>(owner);
    form->SrcFileEdit->UserInput("/home/user/images/disc.uif");
    (void)form->DstFileEdit->UserInput("/home/user/images/disc.iso");
    return form;
}
