// The track-selection dialog (see TISOSelSessionForm.h).
#include "TISOSelSessionForm.h"

#include <cstdio>

namespace orvik::capture {

TISOSelSessionForm::TISOSelSessionForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("ISOSelSessionForm");
    SetCaption(kSelectTrackCaption);
    SetBorderStyle(TBorderStyle::Dialog);
    SetPosition(TPosition::ScreenCenter);

    TrkListView = new TListView(this);
    TrkListView->SetName("TrkListView");
    TrkListView->SetViewStyle(TViewStyle::Report);
    TrkListView->SetRowSelect(true);
    TrkListView->SetReadOnly(true);
    TrkListView->SetWidth(360);
    for (const char* column : {"Track No", "LBA", "Size", "Mode"})
        TrkListView->AddColumn(column, 80);
    TrkListView->SetParent(this);
    ExportAllCheckBox = new TCheckBox(this);
    ExportAllCheckBox->SetName("ExportAllCheckBox");
    ExportAllCheckBox->SetCaption("Exports entire CD");
    ExportAllCheckBox->SetParent(this);
    OkBtn = new TBitBtn(this);
    OkBtn->SetName("OkBtn");
    OkBtn->SetKind(TBitBtnKind::OK);
    OkBtn->SetParent(this);
    CancelBitBtn = new TBitBtn(this);
    CancelBitBtn->SetName("CancelBitBtn");
    CancelBitBtn->SetKind(TBitBtnKind::Cancel);
    CancelBitBtn->SetInlineWithPrevious(true);
    CancelBitBtn->SetParent(this);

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
        const std::uint32_t end = i + 1 < Toc.Count() ? Toc[i + 1].StartAddress : LastAddress;
        TListItem row;
        row.Caption = std::to_string(entry.TrackNumber);
        row.SubItems = {std::to_string(static_cast<std::int32_t>(start)),
                        TrackSizeText(start, end),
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
