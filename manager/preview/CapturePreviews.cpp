// The capture's dialogs as pictures (see CapturePreviews.h).
#include "CapturePreviews.h"

#include "TISOCDRomProgressForm.h"
#include "TISOMakeFromCDRomForm.h"
#include "TISOSelSessionForm.h"

using namespace orvik::forms;
using namespace orvik::capture;

TForm* BuildMakeImagePreview(TComponent* owner) {
    auto* form = CreateOwnedForm<TISOMakeFromCDRomForm>(owner);
    // The device layer is not started here: the list shows a drive as the layer names one.
    form->DriverComboBox->ClearItems();
    (void)form->DriverComboBox->AddItem("OrvikISOVirtual DVD-ROM  (E:)");
    (void)form->DriverComboBox->SetItemIndex(0);
    form->ISONameEdit->UserInput("/home/user/images/disc.uif");
    form->PwdCheckBox->Click();
    form->PwdEdit->UserInput("secret");
    form->CPwdEdit->UserInput("secret");
    return form;
}

TForm* BuildCaptureProgressPreview(TComponent* owner) {
    auto* form = CreateOwnedForm<TISOCDRomProgressForm>(owner, nullptr);
    (void)form->ExtractProgressBar->SetRange(0, 331000);
    form->ExtractProgressBar->SetProgress(139000);
    form->Animate1->SetActive(true);
    return form;
}

TForm* BuildSelectTrackPreview(TComponent* owner) {
    auto* form = CreateOwnedForm<TISOSelSessionForm>(owner);
    const struct {
        std::uint8_t number, control;
        std::uint32_t start;
    } tracks[] = {{1, 4, 0}, {2, 4, 142300}, {3, 4, 229820}};
    for (const auto& track : tracks) {
        _CDC_TOC_DESC entry = {};
        entry.Adr = 1;
        entry.Control = track.control;
        entry.TrackNumber = track.number;
        entry.StartAddress = track.start;
        (void)form->Toc.Add(entry);
    }
    form->LastAddress = 301251;
    form->FillTracks();
    (void)form->TrkListView->UserSelect(1);
    return form;
}
