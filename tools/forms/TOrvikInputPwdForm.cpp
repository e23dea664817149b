// The password form (see TOrvikInputPwdForm.h).
#include "TOrvikInputPwdForm.h"

#include "Components.h"

namespace orvik::tools {

TOrvikInputPasswordForm::TOrvikInputPasswordForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("OrvikInputPasswordForm");
    SetCaption("Input Password");
    SetBorderStyle(TBorderStyle::Dialog);
    SetPosition(TPosition::ScreenCenter);
    (void)SetClientSize(289, 97);

    Label1 = new TLabel(this);
    Label1->SetName("Label1");
    Label1->SetCaption("Password:");
    Label1->SetParent(this);
    PwdEdit = new TEdit(this);
    PwdEdit->SetName("PwdEdit");
    PwdEdit->SetMaxLength(kPasswordMaxLength);
    PwdEdit->SetPasswordChar('*');
    PwdEdit->SetInlineWithPrevious(true);
    PwdEdit->SetParent(this);
    PwdEdit->OnChange = [this](TObject* sender) { PwdEditChange(sender); };
    OkBitBtn = new TBitBtn(this);
    OkBitBtn->SetName("OkBitBtn");
    OkBitBtn->SetKind(TBitBtnKind::OK);
    OkBitBtn->SetEnabled(false);
    OkBitBtn->SetParent(this);
    BitBtn2 = new TBitBtn(this);
    BitBtn2->SetName("BitBtn2");
    BitBtn2->SetKind(TBitBtnKind::Cancel);
    BitBtn2->SetInlineWithPrevious(true);
    BitBtn2->SetParent(this);
}

void TOrvikInputPasswordForm::PwdEditChange(TObject*) {
    OkBitBtn->SetEnabled(!PwdEdit->Text().empty());
}

std::string AskPassword(TComponent* owner) {
    auto* form = CreateOwnedForm<TOrvikInputPasswordForm>(owner);
    std::string password;
    if (form->ShowModal() == mrOk)
        password = form->PwdEdit->Text();
    delete form;
    return password;
}

} // namespace orvik::tools
