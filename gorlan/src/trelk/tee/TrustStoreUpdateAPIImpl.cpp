/*
 * Keeps root certificate bundles as entries of named trust stores in the crypto service, and
 * records the ids set through set_root_cert_bundle in persistent storage so that they can be
 * removed together later. An operation opens a store, turns each trust-store id into a certificate
 * id of that store and then acts on the entry. The bulk operations stop at the first failure,
 * while remove_all_truststores goes on and keeps the failing ids. Crypto codes pass through
 * MapCryptoResult on their way out, and a standard exception inside an operation becomes 6 or an
 * empty string.
 */
#include "TrustStoreUpdateAPIImpl.h"

#include "gorlan/CryptoApiInstance.h"
#include "gorlan/CryptoIdentifiers.h"
#include "lumo_logging/LUMOLogging.h"

#include <stdexcept>

namespace trelk {
namespace tee {
namespace impl {

using lumo_logging::LUMOLogging;
namespace crypto = sec::crypto;

namespace {
const std::string kPrefix = "TrustStoreUpdateAPIImpl:";
// Storage key of the list that set_root_cert_bundle appends to and remove_all_truststores works
// through. With another key, ids recorded earlier would no longer be found.
const std::string kIdsKey = "truststore-ids";
const std::string kStore = gorlan::crypto_identifiers::kTrustStoreName;
// Takes the place of a result code when a call failed with code 0 or gave no object.
// MapCryptoResult has no case for 16, so the caller sees 6.
constexpr int kMissingObject = 16;
}  // namespace

int MapCryptoResult(crypto::common::CryptoResultCode code) {
    switch (code) {
        case 0:
            return 0;
        case 3:
        case 6:
        case 7:
        case 9:
        case 10:
        case 14:
            return 4;
        case 4:
            return 5;
        default:
            return 6;
    }
}

// The static holds a weak reference: callers share one object as long as one of them keeps it, and
// the next call after the last release builds a new one and runs init() again. If the constructor
// throws, nothing is stored and a later call tries afresh.
std::shared_ptr<TrustStoreUpdateAPI> TrustStoreUpdateAPIImpl::get_instance() {
    static std::weak_ptr<TrustStoreUpdateAPI> instance;
    auto live = instance.lock();
    if (!live) {
        live = std::make_shared<TrustStoreUpdateAPIImpl>();
        instance = live;
    }
    return live;
}

TrustStoreUpdateAPIImpl::TrustStoreUpdateAPIImpl() {
    init();
}

// The manager comes from the provider, so the order is fixed. A missing provider or manager throws
// out of the constructor, and so out of get_instance(); that is why the other methods use
// mTrustStoreManager without testing it for null.
void TrustStoreUpdateAPIImpl::init() {
    mCryptoProvider = gorlan::CryptoApiInstance::GetCryptoApiInstance();
    if (!mCryptoProvider) {
        throw std::runtime_error("Failed to initialize Crypto Library API");
    }
    auto manager = mCryptoProvider->createTrustStoreManager();
    if (manager.failed()) {
        throw std::runtime_error("Failed to create trust store manager");
    }
    if (!manager.getObject()) {
        throw std::runtime_error("Null pointer");
    }
    mTrustStoreManager = manager.getObject();
    mPersistentFileStorage = gorlan::PersistentFileStorageIf::GetInstance();
}

int TrustStoreUpdateAPIImpl::OpenTrustStore(const std::string& operation, const std::string& name,
                                            std::shared_ptr<crypto::store::ITrustStore>& store) {
    auto found = mTrustStoreManager->getTrustStore(name);
    // Every failed lookup leads to an attempt to create the store, not just a missing one. The
    // lookup's code is overwritten, and the code of the creation is what gets reported.
    if (found.failed()) {
        found = mTrustStoreManager->createTrustStore(name);
        if (found.failed()) {
            LUMOLogging::LogError(kPrefix + operation + ": Failed to create a Trust Store: " + name);
            // A failure that carries code 0 must not be mapped as it stands: the caller would read
            // 0 as success and dereference a store that was not set. Such a failure becomes 16 and
            // is returned as 6.
            return MapCryptoResult(found.getResultCode() != 0 ? found.getResultCode() : kMissingObject);
        }
    }
    if (!found.getObject()) {
        LUMOLogging::LogError(kPrefix + operation + ": Null pointer");
        return 6;
    }
    // Set on the one path that returns 0, so a caller may dereference the store exactly when the
    // result is 0.
    store = found.getObject();
    return 0;
}

// Follows the same contract as OpenTrustStore: certId is set when 0 is returned and left alone
// otherwise, and a failure with code 0 is replaced before mapping.
int TrustStoreUpdateAPIImpl::MakeCertId(const std::string& operation, crypto::store::ITrustStore& store,
                                        const std::string& id,
                                        std::shared_ptr<const crypto::common::ICertID>& certId) {
    auto made = store.makeCertId(id);
    if (made.failed()) {
        LUMOLogging::LogError(kPrefix + operation + ": makeCertId: " + id + " failed: " +
                              std::to_string(made.getResultCode()));
        return MapCryptoResult(made.getResultCode() != 0 ? made.getResultCode() : kMissingObject);
    }
    if (!made.getObject()) {
        LUMOLogging::LogError(kPrefix + operation + ": makeCertId returned null");
        return 6;
    }
    certId = made.getObject();
    return 0;
}

int TrustStoreUpdateAPIImpl::StoreEntry(const std::string& operation, crypto::store::ITrustStore& store,
                                        const std::string& id, const std::string& bundle) {
    std::shared_ptr<const crypto::common::ICertID> certId;
    const int result = MakeCertId(operation, store, id, certId);
    if (result != 0) {
        return result;
    }
    // The crypto service takes a byte vector, so the bundle is copied and both exist until the
    // call returns.
    const crypto::common::ByteVector bytes(bundle.begin(), bundle.end());
    return MapCryptoResult(store.storeCertificate(*certId, bytes));
}

// Succeeds whenever no entry is left afterwards. An id the store refuses cannot have an entry, and
// kNotFound counts as removed, so the same removal can be repeated without an error.
int TrustStoreUpdateAPIImpl::RemoveEntry(const std::string& operation, crypto::store::ITrustStore& store,
                                         const std::string& id) {
    if (!Storable(store, id)) {
        return 0;
    }
    std::shared_ptr<const crypto::common::ICertID> certId;
    const int result = MakeCertId(operation, store, id, certId);
    if (result != 0) {
        return result;
    }
    const auto code = store.removeCertificate(*certId);
    if (code != 0 && code != crypto::common::kNotFound) {
        LUMOLogging::LogError(kPrefix + operation + ": Failed to remove certificateId '" + id + "' from " +
                              store.getName() + ": " + std::to_string(code));
        return MapCryptoResult(code);
    }
    return 0;
}

bool TrustStoreUpdateAPIImpl::Storable(crypto::store::ITrustStore& store, const std::string& id) {
    const auto made = store.makeCertId(id);
    // Just kInvalidArgument counts as a refusal of the id. Any other failure gives true, so that
    // the MakeCertId call the callers make next can meet it and report it as an error.
    if (made.failed() && made.getResultCode() == crypto::common::kInvalidArgument) {
        LUMOLogging::LogWarning(kPrefix + ": '" + id + "' can have no entry in " + store.getName());
        return false;
    }
    return true;
}

int TrustStoreUpdateAPIImpl::set_root_cert_bundle(std::string trustStoreId, std::string certificateBundle) {
    const std::string operation = "set_root_cert_bundle";
    try {
        // Both arguments are tested before the store is opened, because OpenTrustStore would
        // create a missing store even for a call that cannot succeed.
        if (trustStoreId.empty()) {
            LUMOLogging::LogError(kPrefix + operation + ": empty TrustStoreID");
            return 4;
        }
        if (certificateBundle.empty()) {
            LUMOLogging::LogError(kPrefix + operation + ": empty certificateBundle");
            return 4;
        }
        std::shared_ptr<crypto::store::ITrustStore> store;
        int result = OpenTrustStore(operation, kStore, store);
        if (result == 0) {
            result = StoreEntry(operation, *store, trustStoreId, certificateBundle);
        }
        if (result != 0) {
            return result;
        }
        // The id is recorded after the entry is written, so a failed write leaves no id behind. If
        // the recording fails, the entry stays in the store; 2 is returned for this case alone and
        // lets the caller tell it from a crypto failure.
        if (mPersistentFileStorage->AppendData(kIdsKey, trustStoreId) != 0) {
            LUMOLogging::LogError("Error: Failed to store TrustStore ID: " + trustStoreId +
                                  " to persistent file storage!");
            return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

// Tries out the ids by having the service build a certificate id for each, without writing an
// entry. Opening can still create the store. An empty list gives 0 once the store is open.
int TrustStoreUpdateAPIImpl::check_truststore_ids(const std::vector<std::string>& trustStoreIds) {
    const std::string operation = "check_truststore_ids";
    try {
        std::shared_ptr<crypto::store::ITrustStore> store;
        int result = OpenTrustStore(operation, kStore, store);
        // With result in the loop condition, a store that did not open skips the loop and the
        // first bad id ends it, its code being the one returned.
        for (auto id = trustStoreIds.begin(); result == 0 && id != trustStoreIds.end(); ++id) {
            std::shared_ptr<const crypto::common::ICertID> certId;
            result = MakeCertId(operation, *store, *id, certId);
        }
        return result;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

// There is no rollback: of three entries with the second failing, the first stays in the store and
// the third is not tried. The ids are not recorded under kIdsKey either, so remove_all_truststores
// does not learn of them from here.
int TrustStoreUpdateAPIImpl::store_entries(const std::string& storeName,
                                           std::vector<std::pair<std::string, std::string>> entries) {
    const std::string operation = "store_entries";
    try {
        std::shared_ptr<crypto::store::ITrustStore> store;
        int result = OpenTrustStore(operation, storeName, store);
        for (auto entry = entries.begin(); result == 0 && entry != entries.end(); ++entry) {
            result = StoreEntry(operation, *store, entry->first, entry->second);
            // Bundles can be large: each goes as soon as it is written.
            std::string().swap(entry->second);
        }
        return result;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

// Makes the target agree with the source for the listed ids: an entry found is copied, one that is
// absent is removed from the target, and an id the source refuses is passed over. A failure ends
// the run and leaves the ids handled so far as they are. With skipDamaged, an entry that fails its
// integrity check is logged and the target's own entry for it stays untouched.
int TrustStoreUpdateAPIImpl::copy_entries(const std::string& from, const std::string& to,
                                          const std::vector<std::string>& trustStoreIds, bool skipDamaged) {
    const std::string operation = "copy_entries";
    try {
        std::shared_ptr<crypto::store::ITrustStore> source;
        std::shared_ptr<crypto::store::ITrustStore> target;
        int result = OpenTrustStore(operation, from, source);
        if (result == 0) {
            result = OpenTrustStore(operation, to, target);
        }
        for (auto id = trustStoreIds.begin(); result == 0 && id != trustStoreIds.end(); ++id) {
            // An id recorded by an earlier version whose entry could never
            // be written.
            if (!Storable(*source, *id)) {
                continue;
            }
            std::shared_ptr<const crypto::common::ICertID> certId;
            result = MakeCertId(operation, *source, *id, certId);
            if (result != 0) {
                break;
            }
            auto certificate = source->loadCertificate(*certId);
            // Tested ahead of the general failure because absence is a state to carry over, not an
            // error. Otherwise the target would keep a certificate that the source no longer has.
            if (certificate.failed() && certificate.getResultCode() == crypto::common::kNotFound) {
                result = RemoveEntry(operation, *target, *id);
            } else if (skipDamaged && certificate.failed() &&
                       certificate.getResultCode() == crypto::common::kIntegrityError) {
                // Damaged for good (a lost vault key does this to every
                // entry): no later attempt could read it either.
                LUMOLogging::LogError(kPrefix + operation + ": Entry '" + *id + "' of " + from +
                                      " cannot be read back (" + std::to_string(certificate.getResultCode()) +
                                      "), going on without it");
            } else if (certificate.failed()) {
                // An integrity error also ends up here when skipDamaged is false, and then stops
                // the copy.
                LUMOLogging::LogError(kPrefix + operation + ": loadCertificate failed: " +
                                      std::to_string(certificate.getResultCode()));
                result = MapCryptoResult(certificate.getResultCode());
            } else {
                const auto& bytes = certificate.getObject();
                // StoreEntry makes a certificate id of its own from the target store, since certId
                // was made by the source.
                result = StoreEntry(operation, *target, *id, std::string(bytes.begin(), bytes.end()));
            }
        }
        return result;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

// Entries that are already gone do not count as failures, so a call that broke off can be repeated
// with the same list. The ids recorded under kIdsKey are left as they are.
int TrustStoreUpdateAPIImpl::remove_entries(const std::string& storeName,
                                            const std::vector<std::string>& trustStoreIds) {
    const std::string operation = "remove_entries";
    try {
        std::shared_ptr<crypto::store::ITrustStore> store;
        int result = OpenTrustStore(operation, storeName, store);
        for (auto id = trustStoreIds.begin(); result == 0 && id != trustStoreIds.end(); ++id) {
            result = RemoveEntry(operation, *store, *id);
        }
        return result;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

// Reads from one of two places: the QUARN root id goes to the store that lookupForQUARNStore
// finds, any other id to kStore. Unlike OpenTrustStore, a read does not create a missing store.
// Each failure gives an empty string, so the reason can be seen in the log alone.
std::string TrustStoreUpdateAPIImpl::get_root_cert_bundle(std::string trustStoreId) {
    const std::string operation = "get_root_cert_bundle";
    try {
        if (trustStoreId.empty()) {
            LUMOLogging::LogError(kPrefix + operation + ": TrustStoreID is empty");
            return std::string();
        }
        // Declared with the type that the results of both lookups convert to, so the steps from
        // the null test on serve either store.
        std::shared_ptr<crypto::store::ICryptoStore> store;
        std::string name = trustStoreId;
        if (trustStoreId == gorlan::crypto_identifiers::quarn::RootCertificateId) {
            auto quarn = mTrustStoreManager->lookupForQUARNStore();
            if (quarn.failed()) {
                LUMOLogging::LogError(kPrefix + operation + ": QUARN store not found");
                return std::string();
            }
            store = quarn.getObject();
            name = gorlan::crypto_identifiers::quarn::RootCertificateId;
        } else {
            auto own = mTrustStoreManager->getTrustStore(kStore);
            if (own.failed()) {
                LUMOLogging::LogError(kPrefix + operation + ": Trust store: " + kStore + " not found");
                return std::string();
            }
            store = own.getObject();
        }
        if (!store) {
            LUMOLogging::LogError(kPrefix + operation + ": Null trust store");
            return std::string();
        }
        auto certId = store->makeCertId(name);
        if (certId.failed()) {
            LUMOLogging::LogError(kPrefix + operation + ": Failed to create a cert id: " +
                                  std::to_string(certId.getResultCode()));
            return std::string();
        }
        if (!certId.getObject()) {
            LUMOLogging::LogError(kPrefix + operation + ": makeCertId returned null");
            return std::string();
        }
        auto certificate = store->loadCertificate(*certId.getObject());
        if (certificate.failed()) {
            LUMOLogging::LogError(kPrefix + operation + ": loadCertificate failed: " +
                                  std::to_string(certificate.getResultCode()));
            return std::string();
        }
        return std::string(certificate.getObject().begin(), certificate.getObject().end());
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return std::string();
    }
}

int TrustStoreUpdateAPIImpl::UnstoreIds(const std::string& operation) {
    // Just kNotWritten is a failure; any other answer from the storage gives 0.
    if (mPersistentFileStorage->UnstoreData(kIdsKey) == gorlan::PersistentFileStorageIf::kNotWritten) {
        LUMOLogging::LogError(kPrefix + operation + ": Failed to remove the recorded ids");
        return 6;
    }
    return 0;
}

int TrustStoreUpdateAPIImpl::remove_all_truststores() {
    const std::string operation = "remove_all_truststores";
    try {
        auto own = mTrustStoreManager->getTrustStore(kStore);
        // Without a store there are no entries to remove, so dropping the recorded ids is all that
        // is left to do.
        if (own.failed() || !own.getObject()) {
            return UnstoreIds(operation);
        }
        auto& store = *own.getObject();
        std::vector<std::string> ids;
        // The entries are found through this list alone. When it cannot be loaded, no entry is
        // touched, and the result is that of dropping the key.
        if (mPersistentFileStorage->LoadData(kIdsKey, ids) != 0) {
            return UnstoreIds(operation);
        }
        // Holds the raw code of the latest failure; a later success does not reset it. Codes 3 and
        // then 8 make the call return 6, while 8 and then 3 make it return 4. It must stay
        // unmapped until the return, because a 4 that was already mapped would come out as 5.
        int last = 0;
        // An id whose entry is still there stays recorded, so that the
        // next removal tries it again instead of forgetting a trusted CA.
        std::vector<std::string> kept;
        for (const auto& id : ids) {
            auto certId = store.makeCertId(id);
            if (certId.failed()) {
                LUMOLogging::LogError(kPrefix + operation + ": makeCertId: " + id + " failed: " +
                                      std::to_string(certId.getResultCode()));
                last = certId.getResultCode() != 0 ? certId.getResultCode() : kMissingObject;
                kept.push_back(id);
                continue;
            }
            if (!certId.getObject()) {
                LUMOLogging::LogError(kPrefix + operation + ": makeCertId returned null");
                last = kMissingObject;
                kept.push_back(id);
                continue;
            }
            const auto code = store.removeCertificate(*certId.getObject());
            // An entry that is not there has reached the wanted state, so its id is dropped from
            // the record like a removed one.
            if (code != 0 && code != crypto::common::kNotFound) {
                LUMOLogging::LogError(kPrefix + operation + ": Failed to remove certificateId '" + id + "'");
                last = code;
                kept.push_back(id);
                continue;
            }
            LUMOLogging::LogInfo(kPrefix + operation + ": certificateId '" + id + "' removed from TrustStore: " +
                                 kStore);
        }
        // Each branch that keeps an id also sets last to a non-zero code. With nothing kept, last
        // is therefore 0 and the result of UnstoreIds decides.
        if (kept.empty()) {
            const int unstored = UnstoreIds(operation);
            if (last == 0 && unstored != 0) {
                return unstored;
            }
        } else if (mPersistentFileStorage->StoreList(kIdsKey, kept) != 0) {
            // Logged without a code of its own: ids were kept, so last already makes the call
            // return a failure.
            LUMOLogging::LogError(kPrefix + operation + ": Failed to keep the ids not removed");
        }
        return MapCryptoResult(static_cast<crypto::common::CryptoResultCode>(last));
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

}  // namespace impl

// The factory declared by the interface forwards to the implementation, so callers need just the
// interface's header.
std::shared_ptr<TrustStoreUpdateAPI> TrustStoreUpdateAPI::get_instance() {
    return impl::TrustStoreUpdateAPIImpl::get_instance();
}

}  // namespace tee
}  // namespace trelk
