// The export record's callbacks for pixels, progress and stopping.
#include <cstring>
#include <new>

#include "HostImpl.h"

namespace gmhost {

namespace {

// Padding after each delivered row: a module that reads it gets wrong text.
constexpr uint8_t kRowPaddingFill = 0xEE;

}  // namespace

// Answers whether the export should stop. Without a current host the answer is yes; otherwise the
// abort hook decides if there is one, and the configured question count if not.
Boolean GM_CDECL HostAbortProc() {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return TRUE;
  ++h->abortQuestions;
  bool stop = false;
  if (h->owner->abortHook) {
    // An exception must not travel through the module that made this call, so it is caught here
    // and taken as a request to stop.
    try {
      stop = h->owner->abortHook();
    } catch (...) {
      h->lastError = "the abort hook failed; the export was stopped";
      stop = true;
    }
  } else {
    // The counter was raised before this test, so it starts at 1. With abortAt 3, questions 1 and
    // 2 continue and the third and later ones stop; 0 turns this off.
    stop = h->abortAt > 0 && h->abortQuestions >= h->abortAt;
  }
  h->Note("abortProc", {}, stop ? 1 : 0);
  return stop ? TRUE : FALSE;
}

// A failing hook only leaves a message in lastError; the module is not told, and the export goes
// on.
void GM_CDECL HostProgressProc(int32_t done, int32_t total) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return;
  h->Note("progressProc", {done, total});
  if (h->owner->progressHook) {
    try {
      h->owner->progressHook(done, total);
    } catch (...) {
      h->lastError = "the progress hook failed";
    }
  }
}

OSErr GM_CDECL HostAdvanceState() {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return kParamErr;
  const ExportRecord& r = h->record;
  // Copied before the hook and ServeBand run, so the log shows the request as the module made it.
  std::vector<int64_t> args{r.theRect.top, r.theRect.left, r.theRect.bottom, r.theRect.right, r.loPlane, r.hiPlane};
  // The hook runs before the band is served. If it throws, the band is served all the same.
  if (h->owner->advanceHook) {
    try {
      h->owner->advanceHook();
    } catch (...) {
      h->lastError = "the band hook failed";
    }
  }
  OSErr code = noErr;
  try {
    // ServeBand allocates the band without throwing and reports that failure itself. The catch is
    // for what can still throw, such as growing rowScratch.
    code = h->ServeBand();
  } catch (...) {
    h->ReleaseBand();
    h->lastError = "the image could not be read for lack of memory";
    code = memFullErr;
  }
  h->Note("advanceState", std::move(args), code);
  return code;
}

// Serves the request in theRect, loPlane and hiPlane from the image. A request
// outside the image gives exportBadParameters and delivers nothing.
OSErr Host::Impl::ServeBand() {
  // Counted before the comparisons below, so the first call is band 1 and a configured 0 matches
  // no call.
  ++advanceCalls;
  // The previous band goes before any check, so it does not outlive the next request even when
  // that request fails.
  ReleaseBand();
  if (bandConfig.failAdvanceAtBand > 0 && advanceCalls == bandConfig.failAdvanceAtBand)
    return bandConfig.failAdvanceCode;

  const Rect rect = record.theRect;
  const int32_t lo = record.loPlane, hi = record.hiPlane;
  const int32_t rows = image->Rows(), columns = image->Columns(), planes = image->Planes();
  // Rectangles exclude their bottom and right edges, while planes include both ends: rows 0..10
  // are ten rows, planes 0..2 are three planes. Empty requests are refused too.
  if (rect.top < 0 || rect.left < 0 || rect.bottom > rows || rect.right > columns || rect.bottom <= rect.top ||
      rect.right <= rect.left || lo < 0 || hi >= planes || hi < lo) {
    lastError = "advanceState: request rows " + std::to_string(rect.top) + ".." + std::to_string(rect.bottom) +
                ", columns " + std::to_string(rect.left) + ".." + std::to_string(rect.right) + ", planes " +
                std::to_string(lo) + ".." + std::to_string(hi) + " lies outside the image (" + std::to_string(rows) +
                " x " + std::to_string(columns) + " x " + std::to_string(planes) + ")";
    return exportBadParameters;
  }
  if (bandConfig.strideExtra < 0) {
    lastError = "advanceState: negative row padding configured";
    return exportBadParameters;
  }

  const int32_t bandRows = rect.bottom - rect.top;
  const int32_t width = rect.right - rect.left;
  const int32_t planeCount = hi - lo + 1;
  // One byte per sample, multiplied in 64 bits because width times planes may not fit 32. With 100
  // columns, 3 planes and strideExtra 4, the row length is 300 and the stride 304.
  const int64_t rowLength = int64_t(width) * planeCount;
  const int64_t stride = rowLength + bandConfig.strideExtra;
  if (stride > INT32_MAX) {
    lastError = "advanceState: the row stride does not fit rowBytes";
    return exportBadParameters;
  }
  const size_t bandBytes = size_t(stride) * size_t(bandRows);
  band.reset(new (std::nothrow) uint8_t[bandBytes > 0 ? bandBytes : 1]);
  if (!band) {
    lastError = "advanceState: no memory for a band of " + std::to_string(bandBytes) + " bytes";
    return memFullErr;
  }

  // A full-width request of all planes is read straight into the band; any
  // other goes through one row of scratch.
  const bool wholeRows = rect.left == 0 && rect.right == columns && lo == 0 && hi == planes - 1;
  // The scratch row has room for all columns and planes, because ReadRow delivers a whole row
  // whatever part was asked for.
  if (!wholeRows) rowScratch.resize(size_t(columns) * size_t(planes));
  for (int32_t i = 0; i < bandRows; ++i) {
    uint8_t* out = band.get() + size_t(i) * size_t(stride);
    const int32_t row = rect.top + i;
    bool read = wholeRows ? image->ReadRow(row, out) : image->ReadRow(row, rowScratch.data());
    if (!read) {
      // Rows already copied are dropped, so a failed request delivers no partial band.
      ReleaseBand();
      std::string why = image->Error();
      lastError = "advanceState: row " + std::to_string(row) + " could not be read" + (why.empty() ? "" : ": " + why);
      return kIoErr;
    }
    if (!wholeRows) {
      // Samples are interleaved by column. For left 2, 4 planes and lo 1, the first wanted byte is
      // at 2 * 4 + 1 = 9.
      const uint8_t* source = rowScratch.data() + size_t(rect.left) * size_t(planes) + size_t(lo);
      if (planeCount == planes) {
        std::memcpy(out, source, size_t(rowLength));
      } else {
        // Packs the wanted planes together. In the same example with planes 1..2, two bytes each
        // from offsets 9, 13 and 17 go to 0, 2 and 4.
        for (int32_t c = 0; c < width; ++c)
          std::memcpy(out + size_t(c) * size_t(planeCount), source + size_t(c) * size_t(planes), size_t(planeCount));
      }
    }
    if (bandConfig.strideExtra > 0) std::memset(out + rowLength, kRowPaddingFill, size_t(bandConfig.strideExtra));
  }
  // Set only after all rows were read. The host keeps ownership of the band; the record just
  // points at it.
  record.data = band.get();
  record.rowBytes = int32_t(stride);
  // These two settings spoil a good result on purpose, so they must come after the normal values.
  // The call still counts as served and returns noErr.
  if (advanceCalls == bandConfig.nullDataAtBand) record.data = nullptr;
  if (advanceCalls == bandConfig.shortRowBytesAtBand) record.rowBytes = int32_t(rowLength - 1);
  ++bandsServed;
  return noErr;
}

}  // namespace gmhost
