// The host's side of the export-module interface, as the module sees it
// (host/ is the module's view; the host library that plays the host's side
// is host-library/).
//
// These declarations follow the published layout of the host's plug-in
// interface so that the built DLL loads in the real host: field order, widths
// and the C calling convention of every callback. The module reads and writes
// only a few fields; the rest are declared so that the offsets are right.
//
// Ownership, in short: every record and suite here belongs to the host and is
// valid only during the PluginMain call that received it. Handles belong to
// the suite that made them until they are disposed through the same suite.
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

enum : int16_t {
  noErr = 0,
  userCanceledErr = -128,        // the user stopped or cancelled; also a quiet stop
  memFullErr = -108,             // no memory
  openErr = -23,                 // the output file could not be replaced or created
  writErr = -20,                 // a write failed
  exportBadParameters = -30200,  // bad parameters; also an unknown selector
  exportBadMode = -30201,        // the module does not handle this image mode
  errMissingParameter = -1715,   // a descriptor read that lacked a key; counts as success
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

// True when the user asked to stop. Called on the host's thread.
typedef Boolean(GM_CDECL* TestAbortProc)(void);
// Reports that `done` of `total` units are finished.
typedef void(GM_CDECL* ProgressProc)(int32_t done, int32_t total);
// Delivers the rectangle named by theRect/loPlane/hiPlane into data/rowBytes.
// Returns 0, or a result code that the module passes on unchanged.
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

// The host's handle callbacks. A handle returned by newProc stays with this
// suite until disposeProc; lockProc returns the block's address (null on
// failure) and keeps it in place until unlockProc.
typedef Handle(GM_CDECL* NewPIHandleProc)(int32_t size);
typedef void(GM_CDECL* DisposePIHandleProc)(Handle h);
typedef int32_t(GM_CDECL* GetPIHandleSizeProc)(Handle h);
typedef OSErr(GM_CDECL* SetPIHandleSizeProc)(Handle h, int32_t newSize);
typedef Ptr(GM_CDECL* LockPIHandleProc)(Handle h, Boolean moveHigh);
typedef void(GM_CDECL* UnlockPIHandleProc)(Handle h);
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

// Read suite: 18 callbacks in the host's order.
typedef PIReadDescriptor(GM_CDECL* OpenReadDescriptorProc)(PIDescriptorHandle, DescriptorKeyIDArray);
typedef OSErr(GM_CDECL* CloseReadDescriptorProc)(PIReadDescriptor);
typedef Boolean(GM_CDECL* GetKeyProc)(PIReadDescriptor, DescriptorKeyID* key, DescType* type, int32_t* flags);
typedef OSErr(GM_CDECL* GetIntegerProc)(PIReadDescriptor, int32_t*);
typedef OSErr(GM_CDECL* GetFloatProc)(PIReadDescriptor, double*);
typedef OSErr(GM_CDECL* GetUnitFloatProc)(PIReadDescriptor, DescriptorUnitID*, double*);
typedef OSErr(GM_CDECL* GetBooleanProc)(PIReadDescriptor, Boolean*);
typedef OSErr(GM_CDECL* GetTextProc)(PIReadDescriptor, Handle*);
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

// Write suite: 16 callbacks in the host's order.
typedef PIWriteDescriptor(GM_CDECL* OpenWriteDescriptorProc)(void);
typedef OSErr(GM_CDECL* CloseWriteDescriptorProc)(PIWriteDescriptor, PIDescriptorHandle*);
typedef OSErr(GM_CDECL* PutIntegerProc)(PIWriteDescriptor, DescriptorKeyID, int32_t);
typedef OSErr(GM_CDECL* PutFloatProc)(PIWriteDescriptor, DescriptorKeyID, const double*);
typedef OSErr(GM_CDECL* PutUnitFloatProc)(PIWriteDescriptor, DescriptorKeyID, DescriptorUnitID, const double*);
typedef OSErr(GM_CDECL* PutBooleanProc)(PIWriteDescriptor, DescriptorKeyID, Boolean);
typedef OSErr(GM_CDECL* PutTextProc)(PIWriteDescriptor, DescriptorKeyID, Handle);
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
  int16_t playInfo;  // 1: the host asks for the dialog
  int16_t recordInfo;
  PIDescriptorHandle descriptor;               // may be null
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

struct AboutRecord {
  void* platformData;  // PlatformData*
  void* sSPBasic;
  void* plugInRef;
  char reserved[244];
};

struct ExportRecord {
  int32_t serialNumber;
  TestAbortProc abortProc;
  ProgressProc progressProc;
  int32_t maxData;  // band budget in bytes; prepare caps it
  int16_t imageMode;
  Point imageSize;  // v rows, h columns
  int16_t depth;
  int16_t planes;
  Fixed imageHRes;
  Fixed imageVRes;
  LookUpTable redLUT;
  LookUpTable greenLUT;
  LookUpTable blueLUT;
  Rect theRect;  // the band requested from advanceState
  int16_t loPlane;
  int16_t hiPlane;
  void* data;  // the delivered band, valid until the next advanceState
  int32_t rowBytes;
  Str255 filename;  // document name in; the module's output path buffer after
  int16_t vRefNum;
  Boolean dirty;
  Rect selectBBox;
  OSType hostSig;
  HostProc hostProc;
  Handle duotoneInfo;
  int16_t thePlane;
  PlugInMonitor monitor;
  void* platformData;  // PlatformData*
  void* bufferProcs;
  void* resourceProcs;
  ProcessEventProc processEvent;
  DisplayPixelsProc displayPixels;
  HandleProcs* handleProcs;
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
  PIDescriptorParameters* descriptorParameters;  // may be null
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

// Called by the host once per selector, on the host's thread, one call at a time.
// `record` is an AboutRecord for selector 0 and an ExportRecord otherwise;
// `data` is the host's word that keeps the module's state between calls;
// `result` receives 0 or a result code.
extern "C" void GM_CDECL PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result);
typedef void(GM_CDECL* PluginMainProc)(int16_t selector, void* record, intptr_t* data, int16_t* result);
