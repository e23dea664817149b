// The password form (see TOrvikInputPwdForm.h).
#include "TOrvikInputPwdForm.h"

#include "Components.h"
#include "ToolControls.h"

namespace orvik::tools {

// Builds the password dialog and wraps it in one blocking call: the edit's change handler switches
// OK on and off, and the modal result decides whether the text is handed back.
TOrvikInputPasswordForm::TOrvikInputPasswordForm(TComponent* AOwner) : TForm(AOwner) {
    SetUpDialog(this, "OrvikInputPasswordForm", "Input Password", TPosition::ScreenCenter);
    (void)SetClientSize(289, 97);

    Label1 = PlaceControl<TLabel>(this, this, "Label1", "Password:");
    PwdEdit = PlaceControl<TEdit>(this, this, "PwdEdit", "", true);
    PwdEdit->SetMaxLength(kPasswordMaxLength);
    PwdEdit->SetPasswordChar('*');
    PwdEdit->OnChange = [this](TObject* sender) { PwdEditChange(sender); };
    OkBitBtn = PlaceButton(this, this, "OkBitBtn", TBitBtnKind::OK);
    // No change event has come from the empty edit yet, so OK is switched off by hand.
    OkBitBtn->SetEnabled(false);
    BitBtn2 = PlaceButton(this, this, "BitBtn2", TBitBtnKind::Cancel, true);
}

void TOrvikInputPasswordForm::PwdEditChange(TObject*) {
    OkBitBtn->SetEnabled(!PwdEdit->Text().empty());
}

std::string AskPassword(TComponent* owner) {
    auto* form = CreateOwnedForm<TOrvikInputPasswordForm>(owner);
    std::string password;
    // Copied out before the form is deleted, and the edit it owns with it.
    if (form->ShowModal() == mrOk)
        password = form->PwdEdit->Text();
    delete form;
    return password;
}

} // namespace orvik::tools
