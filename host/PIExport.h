// The host's side of the export-module interface, as the module sees it
// (host/ is the module's view; the host library that plays the host's side
// is host-library/).
//
// These declarations follow the published layout of the host's plug-in
// interface so that the built DLL loads in the real host: field order, widths
// and the C calling convention of every callback. The module reads and writes
// only a few fields; the rest are declared so that the offsets are right.
//
// Each callback and record below carries its contract: who calls it, what is
// read and written, who owns what and until when. Throughout:
// - The host calls PluginMain on its thread, one call at a time. The module
//   calls host callbacks only inside that call, on that thread, synchronously;
//   it starts no threads and keeps no record, suite or callback for later.
// - Records and suites are the host's, valid only during the call that
//   received them.
// - A handle is owned by whoever made it or was handed it, until it is
//   disposed of by what made it: the host's handle suite, or the module's
//   own handles of global memory.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define GM_CDECL __cdecl
#else
#define GM_CDECL
#endif

// ---- Basic types --------------------------------------------------------

typedef int16_t OSErr;
typedef unsigned char Boolean;  // one byte, as the host declares it
typedef int32_t Fixed;          // 16.16 fixed point
typedef uint32_t OSType;        // four-character code, character order MSB first
typedef uint32_t DescType;
typedef uint32_t DescriptorKeyID;
typedef uint32_t DescriptorEnumID;
typedef uint32_t DescriptorUnitID;
typedef char* Ptr;
typedef char** Handle;  // address of a master pointer that leads to the block
typedef unsigned char Str255[256];
typedef const unsigned char* ConstStr255Param;
typedef unsigned char LookUpTable[256];

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Builds a four-character code from its characters in reading order.
constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

struct Point {
  int16_t v;
  int16_t h;
};

struct Rect {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
};

// ---- Selectors and result codes -----------------------------------------

enum : int16_t {
  exportSelectorAbout = 0,
  exportSelectorStart = 1,
  exportSelectorContinue = 2,
  exportSelectorFinish = 3,
  exportSelectorPrepare = 4,
};

// The codes the module stores in the host's result word. A code returned by
// advanceState or by closeReadDescriptorProc is passed on unchanged.
enum : int16_t {
  noErr = 0,
  userCanceledErr = -128,        // stopped, dialog cancelled, continue; also the quiet stop after a warning
  memFullErr = -108,             // no memory for the module's state or for a line of text
  openErr = -23,                 // the output path cannot be built, or its file replaced or created
  writErr = -20,                 // writing or closing the output file failed
  exportBadParameters = -30200,  // an unknown selector; a record or band that cannot be read
  exportBadMode = -30201,        // start on a bitmap image
  errMissingParameter = -1715,   // a read descriptor lacked a key asked for; counts as success
};

// Image modes in the host's order (imageMode).
enum : int16_t {
  plugInModeBitmap = 0,
  plugInModeGrayScale = 1,
  plugInModeIndexedColor = 2,
  plugInModeRGBColor = 3,
  plugInModeCMYKColor = 4,
  plugInModeHSLColor = 5,
  plugInModeHSBColor = 6,
  plugInModeMultichannel = 7,
  plugInModeDuotone = 8,
  plugInModeLabColor = 9,
  plugInModeGray16 = 10,
  plugInModeRGB48 = 11,
  plugInModeLab48 = 12,
  plugInModeCMYK64 = 13,
  plugInModeDeepMultichannel = 14,
  plugInModeDuotone16 = 15,
};

// ---- Callbacks of the export record ---------------------------------------
//
// The module calls these three only during start, from the band export. Per
// band: abortProc, then advanceState; per row: progressProc, the row's
// conversion, abortProc, the row's write. A stop keeps the first code stored.

// abortProc: TRUE when the user asked to stop. TRUE ends the export with
// userCanceledErr; a row converted just before is not written. Null: the
// export is never stopped.
typedef Boolean(GM_CDECL* TestAbortProc)(void);
// progressProc: called before each row with done = the row's index from the
// top and total = imageSize.v, so done never reaches total. Null: no reports.
typedef void(GM_CDECL* ProgressProc)(int32_t done, int32_t total);
// advanceState: delivers the band the module wrote into theRect, loPlane and
// hiPlane (full width, all planes). On noErr, data points at rows
// theRect.top..bottom-1, each holding columns left..right-1 with the planes
// interleaved as 8-bit samples, rows rowBytes apart. That memory is the
// host's: read only, valid until the next advanceState or the end of start.
// Null data, or rows less than a line apart, end the export with
// exportBadParameters; any other code ends it with that code. Null callback:
// the module shows its host-version warning and ends with userCanceledErr.
typedef OSErr(GM_CDECL* AdvanceStateProc)(void);
// Callbacks the module never calls; declared with their published shape.
typedef void(GM_CDECL* HostProc)(int16_t selector, intptr_t* data);
typedef OSErr(GM_CDECL* ProcessEventProc)(void* event);
typedef OSErr(GM_CDECL* DisplayPixelsProc)(const void* source, const void* srcRect, int32_t dstRow, int32_t dstCol,
                                           void* platformContext);
typedef OSErr(GM_CDECL* ColorServicesProc)(void* info);
typedef OSErr(GM_CDECL* GetPropertyProc)(OSType signature, OSType key, int32_t index, intptr_t* simpleProperty,
                                         Handle* complexProperty);

// ---- Handle suite -------------------------------------------------------
//
// Called by the module inside any call but about, and only while the suite is
// usable: version kCurrentHandleProcsVersion, at least kMinHandleProcsCount
// callbacks, newProc, disposeProc, getSizeProc and setSizeProc present. Else
// the module makes its own handles of global memory. The state's handle
// outlives a call, so the host must offer the same suite (or none) each call.
//
// The module's handles, and their lives:
// - the ExportState: made at the first call but about, kept in the data word,
//   never disposed of once its first lock worked (see PluginMain);
// - the recorded path text (the text and two NULs): made when start closes
//   the output file, disposed of at finish once handed over, else at the
//   next start;
// - handles the descriptor suites hand over (the alias read back, the host's
//   descriptor once read): disposed of as soon as they are used.

// newProc: a new handle of `size` bytes, owned by the caller until disposeProc;
// null when there is no memory (memFullErr for the state; no path recorded).
typedef Handle(GM_CDECL* NewPIHandleProc)(int32_t size);
// disposeProc: frees a handle this suite made; never given null.
typedef void(GM_CDECL* DisposePIHandleProc)(Handle h);
// getSizeProc: the block's size in bytes; a negative size reads as 0.
typedef int32_t(GM_CDECL* GetPIHandleSizeProc)(Handle h);
// setSizeProc: never called, but must be present.
typedef OSErr(GM_CDECL* SetPIHandleSizeProc)(Handle h, int32_t newSize);
// lockProc: the block's address, in place until unlockProc; null on failure.
// moveHigh is TRUE for the state, FALSE for a path text.
typedef Ptr(GM_CDECL* LockPIHandleProc)(Handle h, Boolean moveHigh);
// unlockProc: each lock is undone before the call returns; reading a path text
// unlocks also after a failed lock.
typedef void(GM_CDECL* UnlockPIHandleProc)(Handle h);
// Never called.
typedef void(GM_CDECL* RecoverSpaceProc)(int32_t size);
typedef void(GM_CDECL* DisposeRegularPIHandleProc)(Handle h);

enum : int16_t { kCurrentHandleProcsVersion = 1, kMinHandleProcsCount = 8 };

struct HandleProcs {
  int16_t handleProcsVersion;
  int16_t numHandleProcs;  // read as unsigned
  NewPIHandleProc newProc;
  DisposePIHandleProc disposeProc;
  GetPIHandleSizeProc getSizeProc;
  SetPIHandleSizeProc setSizeProc;
  LockPIHandleProc lockProc;
  UnlockPIHandleProc unlockProc;
  RecoverSpaceProc recoverSpaceProc;
  DisposeRegularPIHandleProc disposeRegularHandleProc;
};

// ---- Scripting descriptor suites ------------------------------------------
//
// The module records one parameter, the output path, as an alias. It reads it
// during start and writes it during finish, and only when the parameters'
// version is kCurrentDescriptorParametersVersion and both suites are complete:
// their current versions, at least their counts of callbacks, and every one of
// those present, also the ones never called. Otherwise start shows the save
// dialog and finish records nothing. A token lives from its open to its close,
// within one call.

typedef Handle PIDescriptorHandle;
typedef struct PIOpaqueReadDescriptor* PIReadDescriptor;    // token, valid for one read
typedef struct PIOpaqueWriteDescriptor* PIWriteDescriptor;  // token, valid for one write
typedef DescriptorKeyID DescriptorKeyIDArray[];

struct PIDescriptorSimpleReference {
  DescType desiredClass;
  DescType keyForm;
  struct {
    Str255 name;
    int32_t index;
    DescType type;
    DescType value;
  } keyData;
};

// Read suite: 18 callbacks in the host's order; the module calls the first
// three and getAliasProc.
//
// openReadDescriptorProc: the descriptor as found (may be null) and the keys
// asked for, closed by 0. The array is the module's, and the host may mark in
// it, until the close. Null: nothing is read. Once a token is open, the
// descriptor handle is the module's: disposed of, and the field cleared, at
// the close.
typedef PIReadDescriptor(GM_CDECL* OpenReadDescriptorProc)(PIDescriptorHandle, DescriptorKeyIDArray);
// closeReadDescriptorProc: noErr and errMissingParameter are success. Another
// code goes to the result word: the export still runs, and its file is removed.
typedef OSErr(GM_CDECL* CloseReadDescriptorProc)(PIReadDescriptor);
// getKeyProc: the next key, FALSE when none is left. Type and flags are not
// looked at.
typedef Boolean(GM_CDECL* GetKeyProc)(PIReadDescriptor, DescriptorKeyID* key, DescType* type, int32_t* flags);
typedef OSErr(GM_CDECL* GetIntegerProc)(PIReadDescriptor, int32_t*);
typedef OSErr(GM_CDECL* GetFloatProc)(PIReadDescriptor, double*);
typedef OSErr(GM_CDECL* GetUnitFloatProc)(PIReadDescriptor, DescriptorUnitID*, double*);
typedef OSErr(GM_CDECL* GetBooleanProc)(PIReadDescriptor, Boolean*);
typedef OSErr(GM_CDECL* GetTextProc)(PIReadDescriptor, Handle*);
// getAliasProc: for the output path key only. Stores a new handle that the
// module owns from then on and disposes of once the output path is settled (a
// repeated key replaces it). Its result is not looked at.
typedef OSErr(GM_CDECL* GetAliasProc)(PIReadDescriptor, Handle*);
typedef OSErr(GM_CDECL* GetEnumeratedProc)(PIReadDescriptor, DescriptorEnumID*);
typedef OSErr(GM_CDECL* GetClassProc)(PIReadDescriptor, DescType*);
typedef OSErr(GM_CDECL* GetSimpleReferenceProc)(PIReadDescriptor, PIDescriptorSimpleReference*);
typedef OSErr(GM_CDECL* GetObjectProc)(PIReadDescriptor, DescType*, PIDescriptorHandle*);
typedef OSErr(GM_CDECL* GetCountProc)(PIReadDescriptor, uint32_t*);
typedef OSErr(GM_CDECL* GetStringProc)(PIReadDescriptor, Str255*);
typedef OSErr(GM_CDECL* GetPinnedIntegerProc)(PIReadDescriptor, int32_t min, int32_t max, int32_t*);
typedef OSErr(GM_CDECL* GetPinnedFloatProc)(PIReadDescriptor, const double* min, const double* max, double*);
typedef OSErr(GM_CDECL* GetPinnedUnitFloatProc)(PIReadDescriptor, const double* min, const double* max,
                                                DescriptorUnitID*, double*);

enum : int16_t { kCurrentReadDescriptorProcsVersion = 0, kReadDescriptorProcsCount = 18 };

struct ReadDescriptorProcs {
  int16_t readDescriptorProcsVersion;
  int16_t numReadDescriptorProcs;  // read as unsigned
  OpenReadDescriptorProc openReadDescriptorProc;
  CloseReadDescriptorProc closeReadDescriptorProc;
  GetKeyProc getKeyProc;
  GetIntegerProc getIntegerProc;
  GetFloatProc getFloatProc;
  GetUnitFloatProc getUnitFloatProc;
  GetBooleanProc getBooleanProc;
  GetTextProc getTextProc;
  GetAliasProc getAliasProc;
  GetEnumeratedProc getEnumeratedProc;
  GetClassProc getClassProc;
  GetSimpleReferenceProc getSimpleReferenceProc;
  GetObjectProc getObjectProc;
  GetCountProc getCountProc;
  GetStringProc getStringProc;
  GetPinnedIntegerProc getPinnedIntegerProc;
  GetPinnedFloatProc getPinnedFloatProc;
  GetPinnedUnitFloatProc getPinnedUnitFloatProc;
};

// Write suite: 16 callbacks in the host's order; the module calls the first
// two and putAliasProc, at finish. Their results are not looked at.
//
// openWriteDescriptorProc: null: nothing is recorded, the descriptor is left
// alone and the path text stays the module's until the next start.
typedef PIWriteDescriptor(GM_CDECL* OpenWriteDescriptorProc)(void);
// closeWriteDescriptorProc: stores the new descriptor (or leaves null) in the
// module's variable; without a path text it holds no key. The module has
// disposed of the old descriptor; the new one goes into
// PIDescriptorParameters.descriptor, the host's from then on.
typedef OSErr(GM_CDECL* CloseWriteDescriptorProc)(PIWriteDescriptor, PIDescriptorHandle*);
typedef OSErr(GM_CDECL* PutIntegerProc)(PIWriteDescriptor, DescriptorKeyID, int32_t);
typedef OSErr(GM_CDECL* PutFloatProc)(PIWriteDescriptor, DescriptorKeyID, const double*);
typedef OSErr(GM_CDECL* PutUnitFloatProc)(PIWriteDescriptor, DescriptorKeyID, DescriptorUnitID, const double*);
typedef OSErr(GM_CDECL* PutBooleanProc)(PIWriteDescriptor, DescriptorKeyID, Boolean);
typedef OSErr(GM_CDECL* PutTextProc)(PIWriteDescriptor, DescriptorKeyID, Handle);
// putAliasProc: the output path key and the path text's handle. The host
// keeps a copy: the handle stays the module's, disposed of right after.
typedef OSErr(GM_CDECL* PutAliasProc)(PIWriteDescriptor, DescriptorKeyID, Handle);
typedef OSErr(GM_CDECL* PutEnumeratedProc)(PIWriteDescriptor, DescriptorKeyID, DescType, DescriptorEnumID);
typedef OSErr(GM_CDECL* PutClassProc)(PIWriteDescriptor, DescriptorKeyID, DescType);
typedef OSErr(GM_CDECL* PutSimpleReferenceProc)(PIWriteDescriptor, DescriptorKeyID, const PIDescriptorSimpleReference*);
typedef OSErr(GM_CDECL* PutObjectProc)(PIWriteDescriptor, DescriptorKeyID, DescType, PIDescriptorHandle);
typedef OSErr(GM_CDECL* PutCountProc)(PIWriteDescriptor, DescriptorKeyID, uint32_t);
typedef OSErr(GM_CDECL* PutStringProc)(PIWriteDescriptor, DescriptorKeyID, ConstStr255Param);
typedef OSErr(GM_CDECL* PutScopedClassProc)(PIWriteDescriptor, DescriptorKeyID, DescType);
typedef OSErr(GM_CDECL* PutScopedObjectProc)(PIWriteDescriptor, DescriptorKeyID, DescType, PIDescriptorHandle);

enum : int16_t { kCurrentWriteDescriptorProcsVersion = 0, kWriteDescriptorProcsCount = 16 };

struct WriteDescriptorProcs {
  int16_t writeDescriptorProcsVersion;
  int16_t numWriteDescriptorProcs;  // read as unsigned
  OpenWriteDescriptorProc openWriteDescriptorProc;
  CloseWriteDescriptorProc closeWriteDescriptorProc;
  PutIntegerProc putIntegerProc;
  PutFloatProc putFloatProc;
  PutUnitFloatProc putUnitFloatProc;
  PutBooleanProc putBooleanProc;
  PutTextProc putTextProc;
  PutAliasProc putAliasProc;
  PutEnumeratedProc putEnumeratedProc;
  PutClassProc putClassProc;
  PutSimpleReferenceProc putSimpleReferenceProc;
  PutObjectProc putObjectProc;
  PutCountProc putCountProc;
  PutStringProc putStringProc;
  PutScopedClassProc putScopedClassProc;
  PutScopedObjectProc putScopedObjectProc;
};

enum : int16_t {
  plugInDialogDontDisplay = 0,
  plugInDialogDisplay = 1,
  plugInDialogSilent = 2,
};

enum : int16_t { kCurrentDescriptorParametersVersion = 0 };

struct PIDescriptorParameters {
  int16_t descriptorParametersVersion;
  int16_t playInfo;                            // read at start: plugInDialogDisplay shows the save dialog
  int16_t recordInfo;                          // set to 0 at finish
  PIDescriptorHandle descriptor;               // may be null; who owns it: the two suites' contracts
  WriteDescriptorProcs* writeDescriptorProcs;  // may be null
  ReadDescriptorProcs* readDescriptorProcs;    // may be null
};

// ---- Records ------------------------------------------------------------

// 64-bit Windows hosts pack the plug-in records to 4 bytes; everywhere else the
// natural alignment gives the published layout (on Win32 it equals 4-byte packing).
#if defined(_WIN64)
#pragma pack(push, 4)
#endif

struct PlatformData {
  intptr_t hwnd;  // the host's main window
};

struct PlugInMonitor {
  Fixed gamma;
  Fixed redX, redY;
  Fixed greenX, greenY;
  Fixed blueX, blueY;
  Fixed whiteX, whiteY;
  Fixed ambient;
};

// About reads platformData (the about box's owner window) and nothing else;
// the record may be null.
struct AboutRecord {
  void* platformData;  // PlatformData*, may be null
  void* sSPBasic;
  void* plugInRef;
  char reserved[244];
};

// What each selector reads (r) and writes (w); fields not named are never
// touched. Every selector but about also reads handleProcs, for the state.
//   prepare   r/w maxData (capped at the module's band budget)
//   start     r   abortProc, progressProc, maxData, imageMode, imageSize,
//                 planes, filename, platformData, advanceState,
//                 descriptorParameters; data and rowBytes after advanceState
//             w   theRect, loPlane, hiPlane, filename, dirty,
//                 descriptorParameters->descriptor
//   continue  w   theRect
//   finish    r   descriptorParameters
//             w   descriptorParameters->descriptor and ->recordInfo
struct ExportRecord {
  int32_t serialNumber;
  TestAbortProc abortProc;    // may be null
  ProgressProc progressProc;  // may be null
  int32_t maxData;            // band budget in bytes; prepare caps it, start cuts it into whole rows
  int16_t imageMode;          // start refuses plugInModeBitmap (exportBadMode) and takes every other mode
  Point imageSize;            // v rows, h columns
  int16_t depth;
  int16_t planes;  // samples per pixel, each one character
  Fixed imageHRes;
  Fixed imageVRes;
  LookUpTable redLUT;
  LookUpTable greenLUT;
  LookUpTable blueLUT;
  // The band asked of advanceState. Emptied at the end of a start that opened
  // its file, and by continue, so that the host goes on to finish.
  Rect theRect;
  int16_t loPlane;
  int16_t hiPlane;
  void* data;  // the band advanceState delivered: the host's, until the next advanceState or start's end
  int32_t rowBytes;
  // In: the document name, length-prefixed. From the settling of the output
  // path on: the module's buffer for the NUL-terminated output path (also the
  // save dialog's file buffer). Once the file is closed: the recorded path
  // text (the path, or its folder when the proposed name was kept).
  Str255 filename;
  int16_t vRefNum;
  Boolean dirty;  // set FALSE once start has put a complete text in place
  Rect selectBBox;
  OSType hostSig;
  HostProc hostProc;
  Handle duotoneInfo;
  int16_t thePlane;
  PlugInMonitor monitor;
  void* platformData;  // PlatformData*, the save dialog's owner; may be null
  void* bufferProcs;
  void* resourceProcs;
  ProcessEventProc processEvent;
  DisplayPixelsProc displayPixels;
  HandleProcs* handleProcs;  // may be null or unusable: the module then makes its own handles
  ColorServicesProc colorServices;
  GetPropertyProc getProperty;
  AdvanceStateProc advanceState;  // may be null in a host too old for bands
  int16_t layerPlanes;
  int16_t transparencyMask;
  int16_t layerMasks;
  int16_t invertedLayerMasks;
  int16_t nonLayerPlanes;
  void* imageServicesProcs;
  int16_t tileWidth;
  int16_t tileHeight;
  Point tileOrigin;
  void* propertyProcs;
  PIDescriptorParameters* descriptorParameters;  // may be null: nothing is read back or recorded
  // Fields of later interface versions, and the reserved tail. The module never
  // touches them; a host zero-fills them.
  Str255* errorString;
  void* channelPortProcs;
  void* documentInfo;
  void* sSPBasic;
  void* plugInRef;
  int32_t transparentIndex;
  Handle iCCprofileData;
  int32_t iCCprofileSize;
  int32_t canUseICCProfiles;
  int32_t lutCount;
  char reserved[200];
};

#if defined(_WIN64)
#pragma pack(pop)
#endif

// The published 32-bit layout, pinned where the real host would notice.
#if defined(_WIN32) && !defined(_WIN64)
static_assert(offsetof(ExportRecord, imageHRes) == 28, "imageHRes");
static_assert(offsetof(ExportRecord, redLUT) == 36, "redLUT");
static_assert(offsetof(ExportRecord, theRect) == 804, "theRect");
static_assert(offsetof(ExportRecord, data) == 816, "data");
static_assert(offsetof(ExportRecord, filename) == 824, "filename");
static_assert(offsetof(ExportRecord, vRefNum) == 1080, "vRefNum");
static_assert(offsetof(ExportRecord, dirty) == 1082, "dirty");
static_assert(offsetof(ExportRecord, selectBBox) == 1084, "selectBBox");
static_assert(offsetof(ExportRecord, hostSig) == 1092, "hostSig");
static_assert(offsetof(ExportRecord, duotoneInfo) == 1100, "duotoneInfo");
static_assert(offsetof(ExportRecord, thePlane) == 1104, "thePlane");
static_assert(offsetof(ExportRecord, monitor) == 1108, "monitor");
static_assert(offsetof(ExportRecord, platformData) == 1148, "platformData");
static_assert(offsetof(ExportRecord, handleProcs) == 1168, "handleProcs");
static_assert(offsetof(ExportRecord, advanceState) == 1180, "advanceState");
static_assert(offsetof(ExportRecord, descriptorParameters) == 1212, "descriptorParameters");
static_assert(sizeof(HandleProcs) == 36, "HandleProcs");
// Three int16 fields, two bytes of padding, then the three pointers.
static_assert(offsetof(PIDescriptorParameters, descriptor) == 8, "PIDescriptorParameters.descriptor");
static_assert(sizeof(PIDescriptorParameters) == 20, "PIDescriptorParameters");
static_assert(sizeof(ReadDescriptorProcs) == 4 + 18 * 4, "ReadDescriptorProcs");
static_assert(sizeof(WriteDescriptorProcs) == 4 + 16 * 4, "WriteDescriptorProcs");
#endif

// The x64 layout: the records packed to 4 bytes (pointers at 4-byte
// boundaries), the callback suites and PIDescriptorParameters natural.
#if defined(_WIN64)
static_assert(offsetof(ExportRecord, abortProc) == 4, "abortProc");
static_assert(offsetof(ExportRecord, maxData) == 20, "maxData");
static_assert(offsetof(ExportRecord, imageMode) == 24, "imageMode");
static_assert(offsetof(ExportRecord, theRect) == 812, "theRect");
static_assert(offsetof(ExportRecord, data) == 824, "data");
static_assert(offsetof(ExportRecord, rowBytes) == 832, "rowBytes");
static_assert(offsetof(ExportRecord, filename) == 836, "filename");
static_assert(offsetof(ExportRecord, dirty) == 1094, "dirty");
static_assert(offsetof(ExportRecord, hostProc) == 1108, "hostProc");
static_assert(offsetof(ExportRecord, platformData) == 1168, "platformData");
static_assert(offsetof(ExportRecord, handleProcs) == 1208, "handleProcs");
static_assert(offsetof(ExportRecord, advanceState) == 1232, "advanceState");
static_assert(offsetof(ExportRecord, descriptorParameters) == 1276, "descriptorParameters");
static_assert(sizeof(ExportRecord) == 1548, "ExportRecord");
static_assert(offsetof(AboutRecord, sSPBasic) == 8, "AboutRecord.sSPBasic");
static_assert(offsetof(HandleProcs, newProc) == 8, "HandleProcs.newProc");
static_assert(sizeof(HandleProcs) == 8 + 8 * 8, "HandleProcs");
static_assert(offsetof(PIDescriptorParameters, descriptor) == 8, "PIDescriptorParameters.descriptor");
static_assert(sizeof(PIDescriptorParameters) == 32, "PIDescriptorParameters");
static_assert(sizeof(ReadDescriptorProcs) == 8 + 18 * 8, "ReadDescriptorProcs");
static_assert(sizeof(WriteDescriptorProcs) == 8 + 16 * 8, "WriteDescriptorProcs");
#endif

// ---- The module's entry ---------------------------------------------------

// Called by the host once per selector, on its thread, one call at a time.
//
// `record`: an AboutRecord for exportSelectorAbout, an ExportRecord for any
//   other selector; the host's, for this call only.
// `data`: the host's word, kept between calls. The first call but about
//   stores there the handle of the module's ExportState (see the handle
//   suite); each call but about locks it while it runs. The module never
//   disposes of it: the state lasts as long as the module stays loaded,
//   across exports. The host keeps the word and leaves the handle alone.
// `result`: about leaves it alone. Any other call sets noErr once the state is
//   locked, then the handler's code; memFullErr when the state cannot be made
//   or locked (no handler runs); exportBadParameters for an unknown selector.
//
// - about: the about box, modal, owned by the host window.
// - prepare: caps maxData.
// - start: the whole export. It reads the recorded path, settles the output
//   path (with the save dialog when allowed), writes the text to a temporary
//   file that replaces the output file only when complete, builds the path
//   text to record and empties theRect. Codes: exportBadMode (nothing else
//   runs), userCanceledErr, openErr, writErr, memFullErr, exportBadParameters,
//   and those passed on from advanceState and closeReadDescriptorProc.
// - continue: start leaves nothing pending; empties theRect, userCanceledErr.
// - finish: hands the path text to the host in a new descriptor; noErr.
extern "C" void GM_CDECL PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result);
typedef void(GM_CDECL* PluginMainProc)(int16_t selector, void* record, intptr_t* data, int16_t* result);
