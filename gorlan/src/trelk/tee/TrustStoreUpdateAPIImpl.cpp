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
const std::string kIdsKey = "truststore-ids";
const std::string kStore = gorlan::crypto_identifiers::kTrustStoreName;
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

int TrustStoreUpdateAPIImpl::OpenTrustStore(const std::string& operation,
                                            std::shared_ptr<crypto::store::ITrustStore>& store) {
    auto found = mTrustStoreManager->getTrustStore(kStore);
    if (found.failed()) {
        found = mTrustStoreManager->createTrustStore(kStore);
        if (found.failed()) {
            LUMOLogging::LogError(kPrefix + operation + ": Failed to create a Trust Store: " + kStore);
            return MapCryptoResult(found.getResultCode() != 0 ? found.getResultCode() : kMissingObject);
        }
    }
    if (!found.getObject()) {
        LUMOLogging::LogError(kPrefix + operation + ": Null pointer");
        return 6;
    }
    store = found.getObject();
    return 0;
}

int TrustStoreUpdateAPIImpl::StoreEntry(const std::string& operation, crypto::store::ITrustStore& store,
                                        const std::string& id, const std::string& bundle) {
    auto certId = store.makeCertId(id);
    if (certId.failed()) {
        LUMOLogging::LogError(kPrefix + operation + ": makeCertId: " + id + " failed: " +
                              std::to_string(certId.getResultCode()));
        return MapCryptoResult(certId.getResultCode() != 0 ? certId.getResultCode() : kMissingObject);
    }
    if (!certId.getObject()) {
        LUMOLogging::LogError(kPrefix + operation + ": makeCertId returned null");
        return 6;
    }
    const crypto::common::ByteVector bytes(bundle.begin(), bundle.end());
    return MapCryptoResult(store.storeCertificate(*certId.getObject(), bytes));
}

int TrustStoreUpdateAPIImpl::set_root_cert_bundle(std::string trustStoreId, std::string certificateBundle) {
    const std::string operation = "set_root_cert_bundle";
    try {
        if (trustStoreId.empty()) {
            LUMOLogging::LogError(kPrefix + operation + ": empty TrustStoreID");
            return 4;
        }
        if (certificateBundle.empty()) {
            LUMOLogging::LogError(kPrefix + operation + ": empty certificateBundle");
            return 4;
        }
        std::shared_ptr<crypto::store::ITrustStore> store;
        int result = OpenTrustStore(operation, store);
        if (result == 0) {
            result = StoreEntry(operation, *store, trustStoreId, certificateBundle);
        }
        if (result != 0) {
            return result;
        }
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

int TrustStoreUpdateAPIImpl::set_root_cert_bundles(std::vector<std::pair<std::string, std::string>> bundles) {
    const std::string operation = "set_root_cert_bundles";
    try {
        std::shared_ptr<crypto::store::ITrustStore> store;
        int result = OpenTrustStore(operation, store);
        if (result != 0) {
            return result;
        }
        std::vector<std::string> recorded;
        mPersistentFileStorage->LoadData(kIdsKey, recorded);
        for (auto& bundle : bundles) {
            if (bundle.first.empty() || bundle.second.empty()) {
                LUMOLogging::LogError(kPrefix + operation + ": empty TrustStoreID or certificateBundle");
                result = 4;
                break;
            }
            // Recorded before it is written: an entry must never exist
            // without its id, or no later removal would find it.
            recorded.push_back(bundle.first);
            if (mPersistentFileStorage->StoreList(kIdsKey, recorded) != 0) {
                recorded.pop_back();
                LUMOLogging::LogError("Error: Failed to store TrustStore ID: " + bundle.first +
                                      " to persistent file storage!");
                result = 2;
                break;
            }
            result = StoreEntry(operation, *store, bundle.first, bundle.second);
            std::string().swap(bundle.second);
            if (result != 0) {
                break;
            }
        }
        return result;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

std::string TrustStoreUpdateAPIImpl::get_root_cert_bundle(std::string trustStoreId) {
    const std::string operation = "get_root_cert_bundle";
    try {
        if (trustStoreId.empty()) {
            LUMOLogging::LogError(kPrefix + operation + ": TrustStoreID is empty");
            return std::string();
        }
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

int TrustStoreUpdateAPIImpl::remove_all_truststores() {
    const std::string operation = "remove_all_truststores";
    try {
        auto own = mTrustStoreManager->getTrustStore(kStore);
        if (own.failed() || !own.getObject()) {
            mPersistentFileStorage->UnstoreData(kIdsKey);
            return 0;
        }
        auto& store = *own.getObject();
        std::vector<std::string> ids;
        if (mPersistentFileStorage->LoadData(kIdsKey, ids) != 0) {
            mPersistentFileStorage->UnstoreData(kIdsKey);
            return 0;
        }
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
            if (code != 0 && code != crypto::common::kNotFound) {
                LUMOLogging::LogError(kPrefix + operation + ": Failed to remove certificateId '" + id + "'");
                last = code;
                kept.push_back(id);
                continue;
            }
            LUMOLogging::LogInfo(kPrefix + operation + ": certificateId '" + id + "' removed from TrustStore: " +
                                 kStore);
        }
        if (kept.empty()) {
            mPersistentFileStorage->UnstoreData(kIdsKey);
        } else if (mPersistentFileStorage->StoreList(kIdsKey, kept) != 0) {
            LUMOLogging::LogError(kPrefix + operation + ": Failed to keep the ids not removed");
        }
        return MapCryptoResult(static_cast<crypto::common::CryptoResultCode>(last));
    } catch (const std::exception& e) {
        LUMOLogging::LogError(kPrefix + operation + ": Exception: " + e.what());
        return 6;
    }
}

}  // namespace impl

std::shared_ptr<TrustStoreUpdateAPI> TrustStoreUpdateAPI::get_instance() {
    return impl::TrustStoreUpdateAPIImpl::get_instance();
}

}  // namespace tee
}  // namespace trelk
