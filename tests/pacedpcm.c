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
 * holds is what was played, in order, with no gap counted.
 *
 * It plays one or two channels at any rate from 8 to 192 kHz, and reports
 * its channels' positions as a sound card does (mono; front left and
 * right; then the rear pair, centre, LFE and the side pair). "channels N"
 * and "rate R" make it a card that plays only N channels, or only at R:
 * behind a plug, as ALSA's default device is, it then gets every stream
 * converted, and reports the positions of its own channels. */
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
    long channels_min, channels_max;
    long rate_min, rate_max;
} paced_t;

/* The positions of a card's channels, for as many as it plays; one
 * channel is mono. */
static const unsigned int positions[] = {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR,
                                         SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_SL, SND_CHMAP_SR};
#define MAX_CHANNELS (sizeof positions / sizeof positions[0])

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

static snd_pcm_chmap_t *chmap_of(unsigned int channels)
{
    snd_pcm_chmap_t *map = malloc(sizeof *map + channels * sizeof map->pos[0]);
    if (!map)
        return NULL;
    map->channels = channels;
    for (unsigned int c = 0; c < channels; c++)
        map->pos[c] = channels == 1 ? SND_CHMAP_MONO : positions[c];
    return map;
}

/* One fixed map for each channel count the device plays. */
static snd_pcm_chmap_query_t **paced_query_chmaps(snd_pcm_ioplug_t *io)
{
    paced_t *p = io->private_data;
    size_t n = (size_t)(p->channels_max - p->channels_min + 1);
    snd_pcm_chmap_query_t **maps = calloc(n + 1, sizeof *maps);
    if (!maps)
        return NULL;
    for (size_t i = 0; i < n; i++) {
        unsigned int channels = (unsigned int)p->channels_min + (unsigned int)i;
        snd_pcm_chmap_t *map = chmap_of(channels);
        maps[i] = malloc(sizeof *maps[i] + channels * sizeof map->pos[0]);
        if (!map || !maps[i]) {
            free(map);
            snd_pcm_free_chmaps(maps);
            return NULL;
        }
        maps[i]->type = SND_CHMAP_TYPE_FIXED;
        memcpy(&maps[i]->map, map, sizeof *map + channels * sizeof map->pos[0]);
        free(map);
    }
    return maps;
}

static snd_pcm_chmap_t *paced_get_chmap(snd_pcm_ioplug_t *io)
{
    return io->channels > 0 ? chmap_of(io->channels) : NULL;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
    .query_chmaps = paced_query_chmaps,
    .get_chmap = paced_get_chmap,
};

static int constrain(snd_pcm_ioplug_t *io)
{
    /* Memory-mapped, too, as a card is: the plug's converters write to
     * their slave through its mapped buffer. */
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    paced_t *p = io->private_data;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned int)p->channels_min,
                                               (unsigned int)p->channels_max)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, (unsigned int)p->rate_min,
                                               (unsigned int)p->rate_max)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 16)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return err;
    return 0;
}

/* A field that fixes the channel count or the rate: an integer from min
 * to max. */
static int fixed_field(snd_config_t *field, const char *id, long min, long max, long *lo, long *hi)
{
    long value;
    if (snd_config_get_integer(field, &value) < 0 || value < min || value > max) {
        SNDERR("paced: %s is an integer from %ld to %ld", id, min, max);
        return -EINVAL;
    }
    *lo = *hi = value;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(paced)
{
    (void)root;
    long channels_min = 1, channels_max = 2, rate_min = 8000, rate_max = 192000;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *field = snd_config_iterator_entry(i);
        const char *id;
        int err = 0;
        if (snd_config_get_id(field, &id) < 0)
            continue;
        if (strcmp(id, "channels") == 0)
            err = fixed_field(field, id, 1, (long)MAX_CHANNELS, &channels_min, &channels_max);
        else if (strcmp(id, "rate") == 0)
            err = fixed_field(field, id, 8000, 192000, &rate_min, &rate_max);
        else if (strcmp(id, "comment") != 0 && strcmp(id, "type") != 0 && strcmp(id, "hint") != 0) {
            SNDERR("paced: unknown field %s", id);
            err = -EINVAL;
        }
        if (err < 0)
            return err;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;

    paced_t *p = calloc(1, sizeof *p);
    if (!p)
        return -ENOMEM;
    p->channels_min = channels_min;
    p->channels_max = channels_max;
    p->rate_min = rate_min;
    p->rate_max = rate_max;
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
