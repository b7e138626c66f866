/*
 * Routes opening, running and closing through each device's transport table, picking the fake
 * transport whenever the fake-tape setting is non-empty.
 */
#include "scsitask.h"

#include "settings.h"

static const scsi_transport* selected_transport()
{
    return platform::Setting(platform::kFakeTapes).empty() ? &scsi_sg_transport : &scsi_fake_transport;
}

scsi_device* scsi_open_sequential(int n) { return selected_transport()->open(n); }

int scsi_execute(scsi_device* dev, scsi_task* task)
{
    // Results are cleared first, so anything a transport leaves unset reads as zero rather than as
    // the previous command's value.
    task->status = 0;
    task->moved = 0;
    for (uint8_t& b : task->sense)
        b = 0;
    return dev->ops->execute(dev, task);
}

void scsi_close(scsi_device* dev)
{
    if (dev != nullptr)
        dev->ops->close(dev);
}
