// The scripting descriptor suites, backed by descriptors that live in host
// handles in their flat form.
//
// Reading: openReadDescriptorProc parses the handle; getKeyProc then walks
// the descriptor's keys in their stored order. When the module gives a key
// array, only the keys of that array that the descriptor holds come back (a
// null array: every key); the array itself is only read, unless
// markFoundKeys asks to zero each key's entry as it is returned. Closing returns
// errMissingParameter when a key of the array was not in the descriptor.
// Values are read for the key getKeyProc returned last; a value of another
// type gives kCoercionFailed (integers read as floats are widened). Handles
// that getters hand out are new host handles the module then owns.
//
// Writing: the put callbacks copy what they are given (an alias's or text's
// handle bytes, an object's descriptor); closeWriteDescriptorProc returns a
// new descriptor handle. A key put twice keeps its first place.
#include <algorithm>
#include <cstring>

#include "HostImpl.h"

namespace gmhost {

namespace {

constexpr size_t kKeyArrayLimit = 1024;  // a key array without its closing 0 is read no further

// The log shows -1 for a token this host does not know.
int64_t Serial(const ReadToken* t) { return t ? t->serial : -1; }
int64_t Serial(const WriteToken* t) { return t ? t->serial : -1; }

// The token is only compared with the table's keys and not dereferenced, so a closed or foreign
// pointer gives null instead of a read through it.
ReadToken* FindRead(Host::Impl& h, PIReadDescriptor token) {
  auto it = h.readTokens.find(token);
  return it == h.readTokens.end() ? nullptr : it->second.get();
}

WriteToken* FindWrite(Host::Impl& h, PIWriteDescriptor token) {
  auto it = h.writeTokens.find(token);
  return it == h.writeTokens.end() ? nullptr : it->second.get();
}

// The handle is looked up in the host's table first, which also supplies the size that Parse
// checks against. The result is a copy, independent of the handle.
std::optional<Descriptor> ParseHandle(const Host::Impl& h, Handle handle) {
  const HandleEntry* entry = h.Find(handle);
  if (entry == nullptr) return std::nullopt;
  return Descriptor::Parse(reinterpret_cast<const uint8_t*>(entry->masterPointer), size_t(entry->size));
}

// An unfiltered token wants every key. A filtered one with an empty list wants none.
bool Wanted(const ReadToken& t, DescriptorKeyID key) {
  return !t.filtered || std::find(t.wanted.begin(), t.wanted.end(), key) != t.wanted.end();
}

// ---- Reading ----------------------------------------------------------------

PIReadDescriptor GM_CDECL OpenReadDescriptor(PIDescriptorHandle descriptor, DescriptorKeyIDArray keys) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return nullptr;
  auto token = std::make_unique<ReadToken>();
  // A null array and an empty one differ: null leaves the token unfiltered, while an array holding
  // just the closing 0 filters out every key.
  if (keys != nullptr) {
    token->filtered = true;
    token->keyArray = keys;
    // The keys are copied because markFoundKeys may zero the module's array during the walk, and
    // closing must still know which keys were asked for.
    for (size_t i = 0; i < kKeyArrayLimit && keys[i] != 0; ++i) token->wanted.push_back(keys[i]);
  }
  std::vector<int64_t> args{h->SerialOf(descriptor)};
  for (DescriptorKeyID key : token->wanted) args.push_back(key);

  PIReadDescriptor result = nullptr;
  // A null descriptor or a configured failure gives a null token without a message; a handle that
  // cannot be parsed sets lastError.
  if (h->descriptorConfig.failOpenRead || descriptor == nullptr) {
    // Nothing to read.
  } else if (auto parsed = ParseHandle(*h, descriptor)) {
    token->descriptor = std::move(*parsed);
    // Given only to tokens that really open, so failed opens leave no gaps in the numbering.
    token->serial = h->nextTokenSerial++;
    // The module's token is the address of the ReadToken. Moving the unique_ptr into the table
    // does not move the object, so the address stays valid until closing.
    result = reinterpret_cast<PIReadDescriptor>(token.get());
    h->readTokens.emplace(token.get(), std::move(token));
  } else {
    h->lastError = "openReadDescriptorProc: the handle is not a descriptor of this host";
  }
  // `token` has been moved from by now, so the serial is fetched through the table. A failed open
  // is logged with 0.
  h->Note("openReadDescriptorProc", std::move(args), result ? FindRead(*h, result)->serial : 0);
  return result;
}

OSErr GM_CDECL CloseReadDescriptor(PIReadDescriptor token) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return kParamErr;
  ReadToken* t = FindRead(*h, token);
  OSErr code = kParamErr;
  if (t != nullptr) {
    // Looks at the descriptor and not at how far getKeyProc went. If A and B were asked for and
    // only A is held, B counts as missing even if no key was read. Without an array the list is
    // empty and nothing is missing.
    bool missing = std::any_of(t->wanted.begin(), t->wanted.end(),
                               [&](DescriptorKeyID key) { return t->descriptor.Find(key) == nullptr; });
    // A configured result replaces either outcome, but only for a token that exists.
    code = h->descriptorConfig.closeReadResult.value_or(missing ? errMissingParameter : noErr);
  }
  // Logged before the erase, because Serial reads the token that the erase destroys.
  h->Note("closeReadDescriptorProc", {Serial(t)}, code);
  if (t != nullptr) h->readTokens.erase(token);
  return code;
}

Boolean GM_CDECL GetKey(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return FALSE;
  ReadToken* t = FindRead(*h, token);
  Boolean found = FALSE;
  DescriptorKeyID foundKey = 0;
  if (t != nullptr) {
    // Cleared first, so that after the last key the getters return kParamErr instead of the
    // previous key's value.
    t->current.reset();
    while (t->next < t->descriptor.items.size()) {
      // The position moves on even for a key that is then skipped, so each stored item is looked
      // at once over all calls.
      size_t index = t->next++;
      const auto& [k, value] = t->descriptor.items[index];
      if (!Wanted(*t, k)) continue;
      t->current = index;
      foundKey = k;
      if (key) *key = k;
      if (type) *type = value.type;
      if (flags) *flags = 0;
      if (h->descriptorConfig.markFoundKeys && t->keyArray != nullptr) {
        // `wanted` was copied from the start of the array without gaps, so the same index fits
        // both. The module's array must therefore stay valid while the token is open. A key listed
        // twice is zeroed in both places.
        for (size_t i = 0; i < t->wanted.size(); ++i)
          if (t->wanted[i] == k) t->keyArray[i] = 0;
      }
      found = TRUE;
      break;
    }
  }
  std::vector<int64_t> args{Serial(t)};
  // The log has the key only when one was found, so the final call of a walk shows just the token.
  if (found) args.push_back(foundKey);
  h->Note("getKeyProc", std::move(args), found);
  return found;
}

// Finds the value getKeyProc returned last and checks its type; logs the call.
struct ValueRead {
  Host::Impl* host = nullptr;
  const DescriptorValue* value = nullptr;
  // Stands for a missing host, an unknown token, no current key and a null output pointer alike.
  OSErr code = kParamErr;
};

// The common first step of the getters. `value` is set exactly when `code` is noErr, so a getter
// tests the pointer and returns the code. It points into the token's descriptor and must not be
// kept beyond closing.
ValueRead ReadValue(const char* name, PIReadDescriptor token, const void* out, std::initializer_list<DescType> types) {
  ValueRead read;
  read.host = CurrentImpl();
  if (read.host == nullptr) return read;
  ReadToken* t = FindRead(*read.host, token);
  // `out` is checked here so the getters can write through it without a test of their own.
  // Optional outputs such as a unit or class type are tested where they are written.
  if (t != nullptr && t->current && out != nullptr) {
    const auto& [key, value] = t->descriptor.items[*t->current];
    if (std::find(types.begin(), types.end(), value.type) != types.end()) {
      read.value = &value;
      read.code = noErr;
    } else {
      read.code = kCoercionFailed;
    }
    read.host->Note(name, {Serial(t), key}, read.code);
  } else {
    read.host->Note(name, {Serial(t)}, read.code);
  }
  return read;
}

// Replaces the log entry's result after a getter failed late (no memory).
void FixResult(Host::Impl& h, OSErr code) {
  // Changes the newest entry, so it must run before anything else is logged. With logging off
  // there is no entry to change.
  if (h.logging && !h.log.empty()) h.log.back().result = code;
}

double FloatOf(const DescriptorValue& v) { return v.AsFloat().value_or(0.0); }

OSErr GM_CDECL GetInteger(PIReadDescriptor token, int32_t* out) {
  ValueRead r = ReadValue("getIntegerProc", token, out, {kTypeInteger});
  if (r.value) *out = r.value->AsInteger().value_or(0);
  return r.code;
}

// An integer 7 comes back as 7.0. Unit floats are refused with kCoercionFailed, so a unit is not
// dropped unnoticed.
OSErr GM_CDECL GetFloat(PIReadDescriptor token, double* out) {
  ValueRead r = ReadValue("getFloatProc", token, out, {kTypeFloat, kTypeInteger});
  if (r.value) *out = FloatOf(*r.value);
  return r.code;
}

// A null limit is not applied. The upper limit is tested last, so it wins if the two cross: 5 with
// min 10 and max 3 gives 3.
double Pin(double value, const double* min, const double* max) {
  if (min && value < *min) value = *min;
  if (max && value > *max) value = *max;
  return value;
}

// A unit float is its unit (4 bytes) and its value (8 bytes).
OSErr HandOutUnitFloat(ValueRead& r, DescriptorUnitID* unit, double* out, const double* min, const double* max) {
  // ReadValue checked only the type. The length must be checked before the unit is read, and the
  // entry already logged as a success is corrected.
  if (r.value && r.value->bytes.size() != 12) {
    FixResult(*r.host, kCoercionFailed);
    return kCoercionFailed;
  }
  if (r.value) {
    if (unit) *unit = ReadLE32(r.value->bytes.data());
    *out = Pin(FloatOf(*r.value), min, max);
  }
  return r.code;
}

// Null limits make Pin return the stored value unchanged.
OSErr GM_CDECL GetUnitFloat(PIReadDescriptor token, DescriptorUnitID* unit, double* out) {
  ValueRead r = ReadValue("getUnitFloatProc", token, out, {kTypeUnitFloat});
  return HandOutUnitFloat(r, unit, out, nullptr, nullptr);
}

OSErr GM_CDECL GetBoolean(PIReadDescriptor token, Boolean* out) {
  ValueRead r = ReadValue("getBooleanProc", token, out, {kTypeBoolean});
  if (r.value) *out = r.value->AsBool().value_or(false) ? TRUE : FALSE;
  return r.code;
}

// Shared by the text, alias and object getters. `skip` leaves out leading bytes that are not part
// of what the module receives, and `*out` is written only on success.
OSErr HandOutBytes(ValueRead& r, Handle* out, bool isDescriptor, size_t skip) {
  if (!r.value) return r.code;
  const auto& bytes = r.value->bytes;
  // The smaller of `skip` and the size is used, so the start cannot pass the end; a value that is
  // too short gives an empty handle.
  Handle made = r.host->MakeHandle(
      std::vector<uint8_t>(bytes.begin() + long(std::min(skip, bytes.size())), bytes.end()), isDescriptor);
  if (made == nullptr) {
    FixResult(*r.host, memFullErr);
    return memFullErr;
  }
  *out = made;
  return noErr;
}

OSErr GM_CDECL GetText(PIReadDescriptor token, Handle* out) {
  ValueRead r = ReadValue("getTextProc", token, out, {kTypeText});
  return HandOutBytes(r, out, false, 0);
}

OSErr GM_CDECL GetAlias(PIReadDescriptor token, Handle* out) {
  ValueRead r = ReadValue("getAliasProc", token, out, {kTypeAlias, kTypePath});
  return HandOutBytes(r, out, false, 0);
}

// The value is the second half of the eight bytes; the enumeration's type in the first four is not
// returned.
OSErr GM_CDECL GetEnumerated(PIReadDescriptor token, DescriptorEnumID* out) {
  ValueRead r = ReadValue("getEnumeratedProc", token, out, {kTypeEnumerated});
  if (r.value) *out = r.value->bytes.size() == 8 ? ReadLE32(r.value->bytes.data() + 4) : 0;
  return r.code;
}

// Ordinary and global classes share one layout of four bytes, so both types are accepted and the
// module is not told which it was.
OSErr GM_CDECL GetClass(PIReadDescriptor token, DescType* out) {
  ValueRead r = ReadValue("getClassProc", token, out, {kTypeClass, kTypeGlobalClass});
  if (r.value) *out = r.value->bytes.size() == 4 ? ReadLE32(r.value->bytes.data()) : 0;
  return r.code;
}

OSErr GM_CDECL GetSimpleReference(PIReadDescriptor token, PIDescriptorSimpleReference* out) {
  ValueRead r = ReadValue("getSimpleReferenceProc", token, out, {kTypeReference});
  if (r.value) {
    // The struct is copied as it lies in memory, so only a value of exactly its size can be taken.
    if (r.value->bytes.size() != sizeof(PIDescriptorSimpleReference)) {
      FixResult(*r.host, kCoercionFailed);
      return kCoercionFailed;
    }
    std::memcpy(out, r.value->bytes.data(), sizeof(PIDescriptorSimpleReference));
  }
  return r.code;
}

OSErr GM_CDECL GetObject(PIReadDescriptor token, DescType* type, PIDescriptorHandle* out) {
  ValueRead r = ReadValue("getObjectProc", token, out, {kTypeObject, kTypeGlobalObject});
  // The class code needs four bytes. Without this test, a shorter value would become an empty
  // handle and the read below would pass its end.
  if (r.value && r.value->bytes.size() < 4) {
    FixResult(*r.host, kCoercionFailed);
    return kCoercionFailed;
  }
  // Leaving out the class code makes the new handle a plain flat descriptor, which
  // openReadDescriptorProc can open in turn.
  OSErr code = HandOutBytes(r, out, true, 4);
  // A result of noErr implies that `r.value` is set, so it can be used without another test. On
  // failure `*type` stays as it was.
  if (code == noErr && type) *type = ReadLE32(r.value->bytes.data());
  return code;
}

OSErr GM_CDECL GetCount(PIReadDescriptor token, uint32_t* out) {
  ValueRead r = ReadValue("getCountProc", token, out, {kTypeInteger});
  if (r.value) *out = uint32_t(r.value->AsInteger().value_or(0));
  return r.code;
}

OSErr GM_CDECL GetString(PIReadDescriptor token, Str255* out) {
  ValueRead r = ReadValue("getStringProc", token, out, {kTypeText});
  if (r.value) {
    unsigned char* s = *out;
    // The length byte of a Pascal string holds at most 255, so a text of 300 bytes is cut to its
    // first 255 and still returns noErr.
    size_t length = std::min<size_t>(r.value->bytes.size(), 255);
    s[0] = uint8_t(length);
    if (length > 0) std::memcpy(s + 1, r.value->bytes.data(), length);
    // A closing zero is added for C readers when there is room and is not counted in the length. A
    // full string of 255 has no room for it.
    if (length < 255) s[length + 1] = 0;
  }
  return r.code;
}

OSErr GM_CDECL GetPinnedInteger(PIReadDescriptor token, int32_t min, int32_t max, int32_t* out) {
  ValueRead r = ReadValue("getPinnedIntegerProc", token, out, {kTypeInteger});
  // With limits 0 and 100, a stored 150 gives 100. The lower limit is applied last and wins if the
  // two cross, unlike in Pin: 5 with min 10 and max 3 gives 10.
  if (r.value) *out = std::max(min, std::min(max, r.value->AsInteger().value_or(0)));
  return r.code;
}

OSErr GM_CDECL GetPinnedFloat(PIReadDescriptor token, const double* min, const double* max, double* out) {
  ValueRead r = ReadValue("getPinnedFloatProc", token, out, {kTypeFloat, kTypeInteger});
  if (r.value) *out = Pin(FloatOf(*r.value), min, max);
  return r.code;
}

// The limits are compared with the stored number as it is, without converting units, so the caller
// must check the returned unit before relying on them.
OSErr GM_CDECL GetPinnedUnitFloat(PIReadDescriptor token, const double* min, const double* max, DescriptorUnitID* unit,
                                  double* out) {
  ValueRead r = ReadValue("getPinnedUnitFloatProc", token, out, {kTypeUnitFloat});
  return HandOutUnitFloat(r, unit, out, min, max);
}

// ---- Writing ----------------------------------------------------------------

PIWriteDescriptor GM_CDECL OpenWriteDescriptor() {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return nullptr;
  PIWriteDescriptor result = nullptr;
  int64_t serial = 0;
  // A configured failure returns null, uses up no serial and is logged with 0.
  if (!h->descriptorConfig.failOpenWrite) {
    auto token = std::make_unique<WriteToken>();
    token->serial = serial = h->nextTokenSerial++;
    result = reinterpret_cast<PIWriteDescriptor>(token.get());
    h->writeTokens.emplace(token.get(), std::move(token));
  }
  h->Note("openWriteDescriptorProc", {}, serial);
  return result;
}

OSErr GM_CDECL CloseWriteDescriptor(PIWriteDescriptor token, PIDescriptorHandle* out) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return kParamErr;
  WriteToken* t = FindWrite(*h, token);
  OSErr code = kParamErr;
  int64_t madeSerial = 0;
  // A null `out` gives kParamErr and no handle is made, but the token is still removed below.
  if (t != nullptr && out != nullptr) {
    Handle made = h->MakeHandle(t->descriptor.Flatten(), true);
    code = made ? noErr : memFullErr;
    if (made) *out = made;
    madeSerial = h->SerialOf(made);
  }
  h->Note("closeWriteDescriptorProc", {Serial(t), madeSerial}, code);
  // The token ends whatever the result, even when memory ran out, so a failed close cannot be
  // tried again. The log entry above needs it and comes first.
  if (t != nullptr) h->writeTokens.erase(token);
  return code;
}

// Stores a value under `key`, logging the call with `extra` scalar arguments.
OSErr Put(const char* name, PIWriteDescriptor token, DescriptorKeyID key, std::optional<DescriptorValue> value,
          std::vector<int64_t> extra = {}) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return kParamErr;
  WriteToken* t = FindWrite(*h, token);
  OSErr code = kParamErr;
  // An empty `value` is how the put callbacks report a bad argument. The descriptor then stays
  // unchanged, and the call is logged with kParamErr.
  if (t != nullptr && value) {
    t->descriptor.Put(key, std::move(*value));
    code = noErr;
  }
  // The token and key come first in each entry and the extra arguments after them, for failed
  // calls too.
  std::vector<int64_t> args{Serial(t), key};
  args.insert(args.end(), extra.begin(), extra.end());
  h->Note(name, std::move(args), code);
  return code;
}

// The bytes of a host handle, or nothing when the host did not make it.
std::optional<std::vector<uint8_t>> BytesOf(Handle handle, int64_t* serial) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return std::nullopt;
  *serial = h->SerialOf(handle);
  const HandleEntry* entry = h->Find(handle);
  if (entry == nullptr) {
    // The module just gets kParamErr from Put; the reason is kept here for the host.
    h->lastError = "a descriptor callback got a handle this host did not make";
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry->masterPointer);
  return std::vector<uint8_t>(bytes, bytes + entry->size);
}

OSErr GM_CDECL PutInteger(PIWriteDescriptor token, DescriptorKeyID key, int32_t value) {
  return Put("putIntegerProc", token, key, DescriptorValue::Integer(value), {value});
}

// A null pointer becomes an empty value, so Put refuses and logs it in the same way as an unknown
// token.
OSErr GM_CDECL PutFloat(PIWriteDescriptor token, DescriptorKeyID key, const double* value) {
  return Put("putFloatProc", token, key, value ? std::optional(DescriptorValue::Float(*value)) : std::nullopt);
}

OSErr GM_CDECL PutUnitFloat(PIWriteDescriptor token, DescriptorKeyID key, DescriptorUnitID unit, const double* value) {
  return Put("putUnitFloatProc", token, key,
             value ? std::optional(DescriptorValue::UnitFloat(unit, *value)) : std::nullopt, {unit});
}

OSErr GM_CDECL PutBoolean(PIWriteDescriptor token, DescriptorKeyID key, Boolean value) {
  // The stored value is reduced to 0 or 1, while the log keeps what the module passed: 2 is stored
  // as 1 and logged as 2.
  return Put("putBooleanProc", token, key, DescriptorValue::Bool(value != 0), {value});
}

OSErr GM_CDECL PutText(PIWriteDescriptor token, DescriptorKeyID key, Handle text) {
  int64_t serial = 0;
  // BytesOf also fills in `serial`, so it must run before Put. The serial is set even when the
  // handle is unknown, and the log can then show it.
  auto bytes = BytesOf(text, &serial);
  std::optional<DescriptorValue> value;
  if (bytes) value = DescriptorValue{kTypeText, std::move(*bytes)};
  return Put("putTextProc", token, key, std::move(value), {serial});
}

OSErr GM_CDECL PutAlias(PIWriteDescriptor token, DescriptorKeyID key, Handle alias) {
  int64_t serial = 0;
  auto bytes = BytesOf(alias, &serial);
  std::optional<DescriptorValue> value;
  if (bytes) value = DescriptorValue::Alias(*bytes);
  return Put("putAliasProc", token, key, std::move(value), {serial});
}

OSErr GM_CDECL PutEnumerated(PIWriteDescriptor token, DescriptorKeyID key, DescType type, DescriptorEnumID value) {
  return Put("putEnumeratedProc", token, key, DescriptorValue::Enumerated(type, value), {type, value});
}

OSErr GM_CDECL PutClass(PIWriteDescriptor token, DescriptorKeyID key, DescType type) {
  return Put("putClassProc", token, key, DescriptorValue::Class(type), {type});
}

OSErr GM_CDECL PutSimpleReference(PIWriteDescriptor token, DescriptorKeyID key,
                                  const PIDescriptorSimpleReference* ref) {
  std::optional<DescriptorValue> value;
  if (ref != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(ref);
    // Stored as the struct lies in memory, the form GetSimpleReference copies back, and not field
    // by field in little-endian order.
    value = DescriptorValue{kTypeReference, std::vector<uint8_t>(bytes, bytes + sizeof *ref)};
  }
  return Put("putSimpleReferenceProc", token, key, std::move(value));
}

std::optional<DescriptorValue> ObjectValue(DescType valueType, DescType classType, PIDescriptorHandle object,
                                           int64_t* serial) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return std::nullopt;
  *serial = h->SerialOf(object);
  // Parsing checks that the handle really holds a descriptor before it is nested. Object then
  // flattens the copy again, so the stored value does not depend on the handle.
  auto parsed = ParseHandle(*h, object);
  if (!parsed) {
    h->lastError = "a descriptor callback got an object handle that is not a descriptor of this host";
    return std::nullopt;
  }
  DescriptorValue value = DescriptorValue::Object(classType, *parsed);
  // DescriptorValue::Object marks its result as kTypeObject; the scoped variant needs
  // kTypeGlobalObject with the same bytes.
  value.type = valueType;
  return value;
}

OSErr GM_CDECL PutObject(PIWriteDescriptor token, DescriptorKeyID key, DescType type, PIDescriptorHandle object) {
  int64_t serial = 0;
  auto value = ObjectValue(kTypeObject, type, object, &serial);
  return Put("putObjectProc", token, key, std::move(value), {type, serial});
}

// Stored as an integer with the same 32 bits. A count of 4294967295 is kept as -1, and GetCount
// turns it back; getIntegerProc would show the -1.
OSErr GM_CDECL PutCount(PIWriteDescriptor token, DescriptorKeyID key, uint32_t count) {
  return Put("putCountProc", token, key, DescriptorValue::Integer(int32_t(count)), {count});
}

OSErr GM_CDECL PutString(PIWriteDescriptor token, DescriptorKeyID key, ConstStr255Param text) {
  std::optional<DescriptorValue> value;
  // The first byte is the length and the characters start at index 1: with text[0] equal to 5,
  // bytes 1 to 5 are copied. The result has the same type as putTextProc gives, so either text
  // getter can read it.
  if (text != nullptr) value = DescriptorValue{kTypeText, std::vector<uint8_t>(text + 1, text + 1 + text[0])};
  return Put("putStringProc", token, key, std::move(value));
}

OSErr GM_CDECL PutScopedClass(PIWriteDescriptor token, DescriptorKeyID key, DescType type) {
  DescriptorValue value = DescriptorValue::Class(type);
  // Only the type differs from putClassProc. getClassProc accepts both.
  value.type = kTypeGlobalClass;
  return Put("putScopedClassProc", token, key, std::move(value), {type});
}

OSErr GM_CDECL PutScopedObject(PIWriteDescriptor token, DescriptorKeyID key, DescType type, PIDescriptorHandle object) {
  int64_t serial = 0;
  // Differs from putObjectProc only in the value type, and getObjectProc reads either.
  auto value = ObjectValue(kTypeGlobalObject, type, object, &serial);
  return Put("putScopedObjectProc", token, key, std::move(value), {type, serial});
}

}  // namespace

// Connects the module's table to the functions above. A slot not assigned here keeps whatever `p`
// held before, so a new getter needs a line here as well.
void FillReadDescriptorProcs(ReadDescriptorProcs& p) {
  p.openReadDescriptorProc = &OpenReadDescriptor;
  p.closeReadDescriptorProc = &CloseReadDescriptor;
  p.getKeyProc = &GetKey;
  p.getIntegerProc = &GetInteger;
  p.getFloatProc = &GetFloat;
  p.getUnitFloatProc = &GetUnitFloat;
  p.getBooleanProc = &GetBoolean;
  p.getTextProc = &GetText;
  p.getAliasProc = &GetAlias;
  p.getEnumeratedProc = &GetEnumerated;
  p.getClassProc = &GetClass;
  p.getSimpleReferenceProc = &GetSimpleReference;
  p.getObjectProc = &GetObject;
  p.getCountProc = &GetCount;
  p.getStringProc = &GetString;
  p.getPinnedIntegerProc = &GetPinnedInteger;
  p.getPinnedFloatProc = &GetPinnedFloat;
  p.getPinnedUnitFloatProc = &GetPinnedUnitFloat;
}

// The writing counterpart, with the same rule for new callbacks. The functions have internal
// linkage, so these two tables are how code outside this file reaches them.
void FillWriteDescriptorProcs(WriteDescriptorProcs& p) {
  p.openWriteDescriptorProc = &OpenWriteDescriptor;
  p.closeWriteDescriptorProc = &CloseWriteDescriptor;
  p.putIntegerProc = &PutInteger;
  p.putFloatProc = &PutFloat;
  p.putUnitFloatProc = &PutUnitFloat;
  p.putBooleanProc = &PutBoolean;
  p.putTextProc = &PutText;
  p.putAliasProc = &PutAlias;
  p.putEnumeratedProc = &PutEnumerated;
  p.putClassProc = &PutClass;
  p.putSimpleReferenceProc = &PutSimpleReference;
  p.putObjectProc = &PutObject;
  p.putCountProc = &PutCount;
  p.putStringProc = &PutString;
  p.putScopedClassProc = &PutScopedClass;
  p.putScopedObjectProc = &PutScopedObject;
}

}  // namespace gmhost
