// Real drives through the Linux SCSI generic driver: the sequential-access
// devices are the sg nodes whose SCSI peripheral type is 1, in sg order.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "scsitask.h"

namespace {

struct sg_device : scsi_device {
    int fd;
};

std::vector<int> sequential_sg_numbers()
{
    std::vector<int> found;
    DIR* d = opendir("/sys/class/scsi_generic");
    if (d == nullptr)
        return found;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "sg", 2) != 0)
            continue;
        std::ifstream type(std::string("/sys/class/scsi_generic/") + e->d_name + "/device/type");
        int t = -1;
        if (type >> t && t == 1)
            found.push_back(atoi(e->d_name + 2));
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

scsi_device* sg_open(int n)
{
    std::vector<int> numbers = sequential_sg_numbers();
    if (n < 0 || size_t(n) >= numbers.size()) {
        errno = ENODEV;
        return nullptr;
    }
    std::string path = "/dev/sg" + std::to_string(numbers[size_t(n)]);
    // O_EXCL holds the device for this process alone; O_NONBLOCK makes a
    // busy device fail at once instead of waiting for its holder.
    int fd = open(path.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* dev = new sg_device;
    dev->ops = &scsi_sg_transport;
    dev->fd = fd;
    return dev;
}

int sg_execute(scsi_device* base, scsi_task* task)
{
    auto* dev = static_cast<sg_device*>(base);
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = static_cast<unsigned char>(task->cdb_len);
    io.cmdp = const_cast<unsigned char*>(task->cdb);
    io.mx_sb_len = SCSI_SENSE_LEN;
    io.sbp = task->sense;
    io.timeout = task->timeout_seconds * 1000;
    switch (task->direction) {
    case SCSI_NO_DATA: io.dxfer_direction = SG_DXFER_NONE; break;
    case SCSI_FROM_DEVICE: io.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case SCSI_TO_DEVICE: io.dxfer_direction = SG_DXFER_TO_DEV; break;
    }
    if (task->direction != SCSI_NO_DATA) {
        io.dxferp = task->data;
        io.dxfer_len = static_cast<unsigned>(task->data_len);
    }
    if (ioctl(dev->fd, SG_IO, &io) < 0)
        return -1;
    // A command that the adapter or the driver could not carry out never
    // reached the drive's own status.
    if (io.host_status != 0 || (io.driver_status & 0x0F) == 0x06 /* DRIVER_TIMEOUT */) {
        errno = EIO;
        return -1;
    }
    task->status = io.status;
    task->moved = io.resid >= 0 && size_t(io.resid) <= task->data_len ? task->data_len - size_t(io.resid) : 0;
    return 0;
}

void sg_close(scsi_device* base)
{
    auto* dev = static_cast<sg_device*>(base);
    close(dev->fd);
    delete dev;
}

}  // namespace

const scsi_transport scsi_sg_transport = {sg_open, sg_execute, sg_close};
