#ifndef ARA_PHM_PHM_CLIENT_H
#define ARA_PHM_PHM_CLIENT_H

// Stand-in for the platform's health management client: a process reports
// supervision checkpoints through a supervision entity made from a client of
// its instance. Checkpoints are logged (context "PHM", debug level). All calls
// are thread-safe.

#include <cstdint>
#include <string>

namespace ara {
namespace phm {

class Phm_client_interface {
public:
    virtual ~Phm_client_interface() = default;
    virtual const std::string& InstanceId() const = 0;
};

// The connection of one process instance to health management.
class Phm_client : public Phm_client_interface {
public:
    explicit Phm_client(std::string instance);
    ~Phm_client() override;
    Phm_client(const Phm_client&) = delete;
    Phm_client& operator=(const Phm_client&) = delete;

    const std::string& InstanceId() const override { return mInstance; }

private:
    std::string mInstance;
};

// Reports checkpoints of the client's instance. The client must outlive it.
class SupervisionEntity {
public:
    explicit SupervisionEntity(const Phm_client_interface& client);
    ~SupervisionEntity();
    SupervisionEntity(const SupervisionEntity&) = delete;
    SupervisionEntity& operator=(const SupervisionEntity&) = delete;

    // Throws std::runtime_error when health management does not take it.
    void CheckpointReached(std::uint16_t supervisionEntityId, std::uint16_t checkpointId);

private:
    const Phm_client_interface& mClient;
};

// A health status channel of the client's instance. The client must outlive it.
class HealthChannel {
public:
    explicit HealthChannel(const Phm_client_interface& client);
    ~HealthChannel();
    HealthChannel(const HealthChannel&) = delete;
    HealthChannel& operator=(const HealthChannel&) = delete;

private:
    [[maybe_unused]] const Phm_client_interface& mClient;
};

}  // namespace phm
}  // namespace ara

#endif
