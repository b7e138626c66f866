// A small SCSI task interface for sequential-access (tape) devices: find the
// n-th such device, hold it exclusively, and run one command at a time on
// it, getting back the task status, the sense data and the bytes moved.
// Two transports stand behind it: the Linux SCSI generic driver (SG_IO) for
// real drives, and file-backed fake drives for tests, used when the setting
// QEL_FAKE_TAPES names a folder (each subfolder, in name order, is a drive).
#pragma once
#include <cstddef>
#include <cstdint>

enum scsi_direction { SCSI_NO_DATA, SCSI_FROM_DEVICE, SCSI_TO_DEVICE };

constexpr int SCSI_STATUS_GOOD = 0x00;
constexpr int SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr size_t SCSI_SENSE_LEN = 18;

// Fixed-format sense data: byte 2 holds the filemark (0x80), end-of-medium
// (0x40) and incorrect-length (0x20) bits and the sense key; bytes 3-6 the
// information field; bytes 12 and 13 the additional sense code and
// qualifier.
enum scsi_sense_key {
    SENSE_NO_SENSE = 0x0,
    SENSE_NOT_READY = 0x2,
    SENSE_MEDIUM_ERROR = 0x3,
    SENSE_ILLEGAL_REQUEST = 0x5,
    SENSE_DATA_PROTECT = 0x7,
    SENSE_BLANK_CHECK = 0x8,
    SENSE_VOLUME_OVERFLOW = 0xD,
};
constexpr uint8_t SENSE_FILEMARK = 0x80, SENSE_EOM = 0x40, SENSE_ILI = 0x20;

struct scsi_task {
    const uint8_t* cdb = nullptr;
    int cdb_len = 0;
    void* data = nullptr;
    size_t data_len = 0;
    scsi_direction direction = SCSI_NO_DATA;
    unsigned timeout_seconds = 0;
    // Results.
    int status = 0;
    uint8_t sense[SCSI_SENSE_LEN] = {};
    size_t moved = 0;
};

struct scsi_transport;
struct scsi_device {
    const scsi_transport* ops;
};

struct scsi_transport {
    scsi_device* (*open)(int n);
    int (*execute)(scsi_device* dev, scsi_task* task);
    void (*close)(scsi_device* dev);
};

extern const scsi_transport scsi_sg_transport;
extern const scsi_transport scsi_fake_transport;

// The n-th (from 0) sequential-access device of the selected transport,
// held exclusively; none, with errno set, when there is no such device or
// it is busy.
scsi_device* scsi_open_sequential(int n);
// 0 when the command ran (its status, sense and count are in the task), -1
// with errno when it could not be issued.
int scsi_execute(scsi_device* dev, scsi_task* task);
void scsi_close(scsi_device* dev);

inline int sense_key(const scsi_task& t) { return t.sense[2] & 0x0F; }
inline int sense_asc(const scsi_task& t) { return t.sense[12]; }
inline int sense_ascq(const scsi_task& t) { return t.sense[13]; }
