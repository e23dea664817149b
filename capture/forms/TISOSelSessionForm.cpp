// The track-selection dialog (see TISOSelSessionForm.h).
#include "TISOSelSessionForm.h"

#include "ToolControls.h"

#include <cstdio>

namespace orvik::capture {

using orvik::tools::PlaceButton;
using orvik::tools::PlaceControl;
using orvik::tools::SetUpDialog;

// Builds an empty list. The caller then fills Toc and LastAddress, calls FillTracks and shows the
// dialog, and after mrOk reads ChosenIndex. The closing UpdateOk leaves the OK button disabled
// until a row is selected or the box is ticked.
TISOSelSessionForm::TISOSelSessionForm(TComponent* AOwner) : TForm(AOwner) {
    SetUpDialog(this, "ISOSelSessionForm", kSelectTrackCaption, TPosition::ScreenCenter);

    TrkListView = PlaceControl<TListView>(this, this, "TrkListView", "");
    TrkListView->SetViewStyle(TViewStyle::Report);
    TrkListView->SetRowSelect(true);
    TrkListView->SetReadOnly(true);
    TrkListView->SetWidth(360);
    for (const char* column : {"Track No", "LBA", "Size", "Mode"})
        TrkListView->AddColumn(column, 80);
    ExportAllCheckBox =
        PlaceControl<TCheckBox>(this, this, "ExportAllCheckBox", "Exports entire CD");
    OkBtn = PlaceButton(this, this, "OkBtn", TBitBtnKind::OK);
    CancelBitBtn = PlaceButton(this, this, "CancelBitBtn", TBitBtnKind::Cancel, true);

    TrkListView->OnSelectItem = [this](TObject* sender) { UpdateOk(sender); };
    ExportAllCheckBox->OnClick = [this](TObject* sender) { UpdateOk(sender); };
    OkBtn->OnClick = [this](TObject* sender) { OkBtnClick(sender); };
    UpdateOk(this);
}

std::string TrackSizeText(std::uint32_t start, std::uint32_t end) {
    if (end < start)
        return std::string();
    char text[32];
    std::snprintf(text, sizeof(text), "%dM",
                  static_cast<int>(std::uint64_t{end - start} * 2048 / 1048576));
    return text;
}

void TISOSelSessionForm::FillTracks() {
    TrkListView->Clear();
    for (std::size_t i = 0; i < Toc.Count(); ++i) {
        const _CDC_TOC_DESC& entry = Toc[i];
        const std::uint32_t start = entry.StartAddress;
        // A track ends where the next entry starts, and the last one at LastAddress, which must
        // therefore be set beforehand.
        const std::uint32_t end = i + 1 < Toc.Count() ? Toc[i + 1].StartAddress : LastAddress;
        TListItem row;
        row.Caption = std::to_string(entry.TrackNumber);
        // Shown as signed, so a start of 0xFFFFFF6A reads -150.
        row.SubItems = {std::to_string(static_cast<std::int32_t>(start)), TrackSizeText(start, end),
                        (entry.Control & 4) != 0 ? "Data Mode" : "Audio Mode"};
        row.Data = i;
        (void)TrkListView->AddItem(std::move(row));
    }
    UpdateOk(this);
}

void TISOSelSessionForm::UpdateOk(TObject*) {
    OkBtn->SetEnabled(TrkListView->ItemIndex() >= 0 || ExportAllCheckBox->Checked());
}

void TISOSelSessionForm::OkBtnClick(TObject*) {
    if (ExportAllCheckBox->Checked())
        ChosenIndex = Toc.Count() == 0 ? 0 : static_cast<std::uint32_t>(Toc.Count() - 1);
    else
        ChosenIndex = static_cast<std::uint32_t>(TrkListView->ItemIndex());
    SetModalResult(mrOk);
}

} // namespace orvik::capture
