// The demo's I/O module on the IOP: it talks to the arcade board's JVS I/O node through the board's two
// mailboxes, plays the shot sound on the SPU2, and serves the EE one RPC call per frame. The call's data are
// the general-purpose output byte to send (the start lamps), each player's shot count and the credits taken so
// far; the answer is both players' state and the board's coin counter, with the gun positions already turned
// into picture pixels. A player whose shot count moved on gets the shot sound keyed on, on the player's voice of
// SPU2 core 1; credits taken since the last call are taken off the board's coin counter before it is read.

struct ThreadParam {
    unsigned attr;
    unsigned option;
    void (*entry)(void*);
    unsigned stackSize;
    unsigned priority;
};

int CreateThread(struct ThreadParam* param);  // "thbase" 4
int StartThread(int id, void* argument);      // "thbase" 6
void* sceSifRegisterRpc(void* serverData, unsigned sid, void* (*function)(int, void*, int), void* buffer,
                        void* cfunction, void* cbuffer, void* queue);  // "sifcmd" 17
void sceSifRpcLoop(void* queue);                                      // "sifcmd" 22

#define JVS_RPC_SID 0x7A560001u

#define REQUEST ((volatile unsigned short*)0x12404600)  // one mailbox byte per halfword
#define REPLY ((volatile unsigned short*)0x12404000)
#define MAILBOX_ENABLE ((volatile unsigned short*)0x12416002)
#define MAILBOX_BYTES 768
#define SLOT_A 0x22
#define ANSWER_A 0x5A

// SPU2 core 1 (its output is the SPU2's output): voice registers, then the core's own; the common block.
#define SPU2_CORE1 ((volatile unsigned short*)0x1F900400)
#define SPU2_REG(offset) SPU2_CORE1[(offset) / 2]
#define VOICE_REG(voice, offset) SPU2_CORE1[((voice) * 16 + (offset)) / 2]
#define VOICE_ADDRESS(voice, offset) SPU2_CORE1[(0x1C0 + (voice) * 12 + (offset)) / 2]
#define SPU2_MVOL1_LEFT (*(volatile unsigned short*)0x1F900788)
#define SPU2_MVOL1_RIGHT (*(volatile unsigned short*)0x1F90078A)
#define SHOT_ADDRESS 0x10000u  // in sound RAM, in halfwords
#define SHOT_BLOCKS 48

// What the EE gets: per player picture x and y (-1 off the picture) and the two switch bytes, then the coins.
struct PlayerState {
    int x;
    int y;
    unsigned switches;  // first switch byte | second << 8
    unsigned reserved;
};
struct PollAnswer {
    struct PlayerState players[2];
    unsigned coins;
    unsigned status;  // the node's status byte, 0 when it did not answer
    unsigned pad[2];
};

static unsigned serverData[16];
static unsigned buffer[16];
static struct PollAnswer answer;
static unsigned char packet[64];
static unsigned char reply[256];
static unsigned short sequence;
static int addressed;
static unsigned lastShots[2];
static unsigned lastTaken;

// The shot: PS-ADPCM blocks of a 3 kHz square wave (at the voice's native pitch) whose shift grows every four
// blocks, so it fades over 28 ms; the last block ends the voice. Written through the core's transfer port.
static void uploadShot(void) {
    int block, i;
    SPU2_REG(0x1A8) = SHOT_ADDRESS >> 16;
    SPU2_REG(0x1AA) = SHOT_ADDRESS & 0xFFFF;
    for (block = 0; block < SHOT_BLOCKS; ++block) {
        unsigned char bytes[16];
        bytes[0] = (unsigned char)(1 + block / 4);  // filter 0, shift
        bytes[1] = block == SHOT_BLOCKS - 1 ? 1 : 0;
        for (i = 0; i < 28; ++i) {
            const unsigned nibble = ((block * 28 + i) / 8) % 2 ? 0x9 : 0x7;  // -7 and +7
            if (i % 2 == 0) bytes[2 + i / 2] = (unsigned char)nibble;
            else bytes[2 + i / 2] |= (unsigned char)(nibble << 4);
        }
        for (i = 0; i < 16; i += 2) SPU2_REG(0x1AC) = (unsigned short)(bytes[i] | (bytes[i + 1] << 8));
    }
    // Voices 0 and 1 to both sides of the dry mix, the voices into the core's output, the output at full level.
    SPU2_REG(0x188) = 3;
    SPU2_REG(0x190) = 3;
    SPU2_REG(0x198) = 0x0C00;
    SPU2_MVOL1_LEFT = 0x3FFF;
    SPU2_MVOL1_RIGHT = 0x3FFF;
}

static void keyOnShot(int voice) {
    VOICE_REG(voice, 0x0) = 0x3FFF;  // volume, left and right
    VOICE_REG(voice, 0x2) = 0x3FFF;
    VOICE_REG(voice, 0x4) = 0x1000;  // pitch: one sample per output sample
    VOICE_REG(voice, 0x6) = 0x000F;  // the fastest attack, sustain at full level
    VOICE_REG(voice, 0x8) = 0x1FC0;  // sustain held, the fastest release
    VOICE_ADDRESS(voice, 0) = SHOT_ADDRESS >> 16;
    VOICE_ADDRESS(voice, 2) = SHOT_ADDRESS & 0xFFFF;
    SPU2_REG(0x1A0) = (unsigned short)(1u << voice);
}

// One exchange: the packet in request slot A, its answer (if any) read back from answer slot A.
static void exchange(const unsigned char* bytes, int length) {
    int i;
    ++sequence;
    if (sequence == 0) sequence = 1;
    for (i = 0; i < MAILBOX_BYTES - 1; ++i) {
        unsigned value = 0;
        if (i == 0) value = 0x6F;
        else if (i == 1) value = 0x3E;
        else if (i == 0x18) value = sequence & 0xFF;
        else if (i == 0x19) value = sequence >> 8;
        else if (i >= SLOT_A && i < SLOT_A + length) value = bytes[i - SLOT_A];
        REQUEST[i] = (unsigned short)value;
    }
    REQUEST[MAILBOX_BYTES - 1] = 0;  // the last byte runs the exchange
    for (i = 0; i < 256; ++i) reply[i] = (unsigned char)REPLY[ANSWER_A + i];
}

// Sync, destination, length, the commands, checksum over destination to the last command byte.
static int frame(unsigned char destination, const unsigned char* commands, int count) {
    int i;
    unsigned sum = destination + (unsigned)(count + 1);
    packet[0] = 0xE0;
    packet[1] = destination;
    packet[2] = (unsigned char)(count + 1);
    for (i = 0; i < count; ++i) {
        packet[3 + i] = commands[i];
        sum += commands[i];
    }
    packet[3 + count] = (unsigned char)sum;
    return count + 4;
}

static unsigned word16(const unsigned char* p) {
    return ((unsigned)p[0] << 8) | p[1];
}

// Gun coordinates to picture pixels (640 x 448): the left edge is 9216, the right 56319; the top 53247, the
// bottom 12288.
static int pictureX(unsigned gun) {
    if (gun == 0xFFFF || gun < 9216) return -1;
    return (int)((gun - 9216) * 640 / 47103);
}
static int pictureY(unsigned gun) {
    if (gun == 0xFFFF || gun > 53247) return -1;
    return (int)((53247 - gun) * 448 / 40959);
}

static void* poll(int function, void* data, int size) {
    static const unsigned char assign[] = {0xF1, 0x01};
    // Switches, the coin decrease, coins, both guns, the general-purpose output.
    static unsigned char commands[16] = {0x20, 0x02, 0x02, 0x30, 0x01, 0x00, 0x00, 0x21,
                                         0x02, 0x25, 0x01, 0x25, 0x02, 0x32, 0x01, 0x00};
    const unsigned* sent = (const unsigned*)data;
    const unsigned char* r;
    unsigned taken = 0;
    int p;
    (void)function;
    if (!addressed) {
        exchange(packet, frame(0xFF, assign, 2));
        addressed = reply[0] == 0xE0 && reply[3] == 1;
    }
    commands[15] = size >= 4 ? (unsigned char)sent[0] : 0;
    for (p = 0; p < 2 && size >= 12; ++p) {
        if (sent[1 + p] != lastShots[p]) keyOnShot(p);
        lastShots[p] = sent[1 + p];
    }
    if (size >= 16) {
        taken = sent[3] - lastTaken;
        if (taken > 0x3FFF) taken = 0x3FFF;
    }
    commands[5] = (unsigned char)(taken >> 8);
    commands[6] = (unsigned char)taken;
    exchange(packet, frame(0x01, commands, 16));
    answer.status = reply[0] == 0xE0 ? reply[3] : 0;
    if (answer.status == 1 && size >= 16) lastTaken = sent[3];
    if (answer.status != 1) {
        addressed = 0;
        for (p = 0; p < 2; ++p) {
            answer.players[p].x = -1;
            answer.players[p].y = -1;
            answer.players[p].switches = 0;
        }
        return &answer;
    }
    // Reports: 01 system p1a p1b p2a p2b | 01 | 01 coin-hi coin-lo 00 00 | 01 x1 y1 | 01 x2 y2 | 01
    r = reply + 4;
    for (p = 0; p < 2; ++p) answer.players[p].switches = r[2 + 2 * p] | ((unsigned)r[3 + 2 * p] << 8);
    r += 7;
    answer.coins = word16(r + 1) & 0x3FFF;
    r += 5;
    for (p = 0; p < 2; ++p, r += 5) {
        answer.players[p].x = pictureX(word16(r + 1));
        answer.players[p].y = pictureY(word16(r + 3));
        if (answer.players[p].x < 0 || answer.players[p].y < 0) answer.players[p].x = answer.players[p].y = -1;
    }
    return &answer;
}

static void serverThread(void* argument) {
    (void)argument;
    *MAILBOX_ENABLE = 1;
    uploadShot();
    sceSifRegisterRpc(serverData, JVS_RPC_SID, poll, buffer, 0, 0, 0);
    for (;;) sceSifRpcLoop(0);
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct ThreadParam param = {0, 0, serverThread, 0x800, 40};
    StartThread(CreateThread(&param), 0);
    return 0;
}
