/* SPDX-License-Identifier: GPL-2.0-or-later */
/* ALSA playback device for the tests ("type paced"): it takes frames at
 * the sound's own pace, as an audio device plays them, and discards them.
 * Behind ALSA's file plugin it makes a capture device that a launcher
 * cannot run ahead of: the null device takes everything at once, so a
 * launcher's ring buffer races past the samples it has not yet been given
 * and drops them as late. Declared in an ALSA configuration as
 *
 *   pcm_type.paced { lib "/path/to/libpacedpcm.so" }
 *   pcm.!default { type file slave.pcm { type paced } file "captured.wav" format "wav" }
 *
 * A device that is not fed stops rather than running on: what the file
 * holds is what was played, in order, with no gap counted. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    double played; /* frames taken since the device was prepared */
    double last;   /* when played was brought up to date, in seconds */
} paced_t;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A tick of the poll descriptor every period while the device runs. */
static int set_ticks(snd_pcm_ioplug_t *io, int on)
{
    struct itimerspec ticks = {{0, 0}, {0, 0}};
    if (on) {
        long ns = (long)((double)io->period_size * 1e9 / (double)io->rate);
        ticks.it_interval.tv_sec = ns / 1000000000L;
        ticks.it_interval.tv_nsec = ns % 1000000000L;
        ticks.it_value = ticks.it_interval;
    }
    return timerfd_settime(io->poll_fd, 0, &ticks, NULL) == 0 ? 0 : -errno;
}

static int paced_prepare(snd_pcm_ioplug_t *io)
{
    paced_t *p = io->private_data;
    p->played = 0;
    p->last = now();
    return 0;
}

static int paced_start(snd_pcm_ioplug_t *io)
{
    paced_t *p = io->private_data;
    p->last = now();
    return set_ticks(io, 1);
}

static int paced_stop(snd_pcm_ioplug_t *io)
{
    return set_ticks(io, 0);
}

/* Frames are taken at the rate, never more than were written. */
static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t *io)
{
    paced_t *p = io->private_data;
    double t = now();
    if (io->state == SND_PCM_STATE_RUNNING)
        p->played += (t - p->last) * (double)io->rate;
    p->last = t;
    if (p->played > (double)io->appl_ptr)
        p->played = (double)io->appl_ptr;
    return (snd_pcm_sframes_t)((snd_pcm_uframes_t)p->played % io->buffer_size);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    (void)io, (void)areas, (void)offset;
    return (snd_pcm_sframes_t)size;
}

static int paced_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                              unsigned short *revents)
{
    (void)nfds;
    uint64_t ticks;
    if (pfd[0].revents & POLLIN) {
        if (read(io->poll_fd, &ticks, sizeof ticks) < 0 && errno != EAGAIN)
            return -errno;
    }
    *revents = (pfd[0].revents & POLLIN) ? POLLOUT : 0;
    return 0;
}

static int paced_close(snd_pcm_ioplug_t *io)
{
    close(io->poll_fd);
    free(io->private_data);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
};

static int constrain(snd_pcm_ioplug_t *io)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 16)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return err;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(paced)
{
    (void)root;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        const char *id;
        if (snd_config_get_id(snd_config_iterator_entry(i), &id) < 0)
            continue;
        if (strcmp(id, "comment") != 0 && strcmp(id, "type") != 0 && strcmp(id, "hint") != 0) {
            SNDERR("paced: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;

    paced_t *p = calloc(1, sizeof *p);
    if (!p)
        return -ENOMEM;
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced playback for tests";
    p->io.callback = &callbacks;
    p->io.private_data = p;
    p->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    p->io.poll_events = POLLIN;
    if (p->io.poll_fd < 0) {
        free(p);
        return -errno;
    }
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        close(p->io.poll_fd);
        free(p);
        return err;
    }
    if ((err = constrain(&p->io)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(paced);
