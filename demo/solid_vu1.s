# The demo's VU1 micro program: it turns the solid by this vblank's angle and a fixed tilt, moves it five units
# in front of the eye, lights each triangle by its face normal, projects its vertices and kicks the Gouraud
# triangles to the GS in one GIF packet (PATH1).
#
# Its data memory, in quadwords, as the demo's VIF1 chain UNPACKs it every frame:
#   0-35    the vertices, x y z 1 (V4-32)         36-71  their colours, r g b a as integers (V4-8, unsigned)
#   72      cos, sin of the angle                  73     0, sin t, -cos t, 0 (t: the tilt about x)
#   74      0, cos t, sin t, 0                     75     0, 0, 5, 0 (the distance from the eye)
#   76      the light direction, divided by 4      77     F, -F, Z scale, 0 (the projection)
#   78      2048, 2048, 0, 0 (the screen centre)   79     0.7, 0.3, 0, 0 (diffuse and ambient light)
#   80      the GIF tag of the triangles           81     1, 0, 0, 0
#   128     the GIF packet it builds: the tag, then RGBAQ and XYZ2 of each of the 36 vertices
#
# Each instruction word is built by the encoder macros below from the fields the VU decodes; a pair is the
# lower word, then the upper word.

    .equ    X, 8
    .equ    Y, 4
    .equ    Z, 2
    .equ    W, 1
    .equ    XYZ, 14
    .equ    XYZW, 15
    .equ    BX, 0
    .equ    BY, 1
    .equ    BZ, 2
    .equ    BW, 3
    .equ    EBIT, 0x40000000        # the program ends after the next pair

# ---- Upper instructions ----
.macro  u_nop flags=0
    .word   (\flags) | 0x2FF
.endm
# The broadcast forms writing fd: fd = fs op ft.bc (ADDbc 0x00, SUBbc 0x04, MADDbc 0x08, MSUBbc 0x0C, MAXbc 0x10,
# MULbc 0x18).
.macro  u_bc base, bc, dest, fd, fs, ft
    .word   ((\dest) << 21) | ((\ft) << 16) | ((\fs) << 11) | ((\fd) << 6) | ((\base) + (\bc))
.endm
# The broadcast forms writing ACC (ADDAbc 0x03C, MADDAbc 0x0BC, MULAbc 0x1BC).
.macro  u_accbc base, bc, dest, fs, ft
    .word   ((\dest) << 21) | ((\ft) << 16) | ((\fs) << 11) | ((\base) + (\bc))
.endm
# The vector forms writing fd: ADD 0x28, MUL 0x2A, SUB 0x2C, OPMSUB 0x2E; MULq 0x1C (ft unused).
.macro  u_vec op, dest, fd, fs, ft
    .word   ((\dest) << 21) | ((\ft) << 16) | ((\fs) << 11) | ((\fd) << 6) | (\op)
.endm
# OPMULA ACC, fs, ft.
.macro  u_opmula fs, ft
    .word   (XYZ << 21) | ((\ft) << 16) | ((\fs) << 11) | 0x2FE
.endm
# The conversions, ft = conv(fs): ITOF0 0x13C, FTOI0 0x17C, FTOI4 0x17D.
.macro  u_conv code, dest, ft, fs
    .word   ((\dest) << 21) | ((\ft) << 16) | ((\fs) << 11) | (\code)
.endm

# ---- Lower instructions ----
.macro  l_nop
    .word   0x8000033C              # MOVE with no lanes
.endm
.macro  l_lq dest, ft, is, imm
    .word   (0x00 << 25) | ((\dest) << 21) | ((\ft) << 16) | ((\is) << 11) | ((\imm) & 0x7FF)
.endm
.macro  l_sq dest, fs, it, imm
    .word   (0x01 << 25) | ((\dest) << 21) | ((\it) << 16) | ((\fs) << 11) | ((\imm) & 0x7FF)
.endm
.macro  l_lqi dest, ft, is
    .word   0x80000000 | ((\dest) << 21) | ((\ft) << 16) | ((\is) << 11) | 0x37C
.endm
.macro  l_sqi dest, fs, it
    .word   0x80000000 | ((\dest) << 21) | ((\it) << 16) | ((\fs) << 11) | 0x37D
.endm
.macro  l_iaddiu it, is, imm
    .word   (0x08 << 25) | ((((\imm) >> 11) & 15) << 21) | ((\it) << 16) | ((\is) << 11) | ((\imm) & 0x7FF)
.endm
.macro  l_isubiu it, is, imm
    .word   (0x09 << 25) | ((((\imm) >> 11) & 15) << 21) | ((\it) << 16) | ((\is) << 11) | ((\imm) & 0x7FF)
.endm
# IBNE it, is, target: the offset counts pairs from the one after the branch.
.macro  l_ibne it, is, target
    .word   (0x29 << 25) | ((\it) << 16) | ((\is) << 11) | ((((\target) - (. + 8)) / 8) & 0x7FF)
.endm
# DIV Q, fs.fsf, ft.ftf
.macro  l_div fs, fsf, ft, ftf
    .word   0x80000000 | ((\ftf) << 23) | ((\fsf) << 21) | ((\ft) << 16) | ((\fs) << 11) | 0x3BC
.endm
.macro  l_waitq
    .word   0x800003BF
.endm
.macro  l_xgkick is
    .word   0x80000000 | ((\is) << 11) | 0x6FC
.endm

# ---- The program ----
    .align  4
solid_program:
    l_lq    XYZW, 1, 0, 72          # vf1 = cos, sin
    u_nop
    l_lq    XYZW, 2, 0, 73          # vf2 = 0, sin t, -cos t, 0
    u_nop
    l_lq    XYZW, 3, 0, 74          # vf3: the rotation's second column
    u_nop
    l_lq    XYZW, 4, 0, 75          # vf4: the offset from the eye
    u_nop
    l_lq    XYZW, 5, 0, 76          # vf5: the light
    u_nop
    l_lq    XYZW, 6, 0, 77          # vf6: the projection
    u_nop
    l_lq    XYZW, 7, 0, 78          # vf7: the screen centre
    u_nop
    l_lq    XYZW, 8, 0, 79          # vf8: the light levels
    u_nop
    l_lq    XYZW, 9, 0, 80          # vf9: the GIF tag
    u_nop
    l_lq    XYZW, 10, 0, 81         # vf10 = 1, 0, 0, 0
    u_nop
    l_iaddiu 1, 0, 0                # vi1: the next vertex
    u_accbc 0x1BC, BX, XYZW, 10, 1  # MULAx ACC, vf10, vf1x
    l_iaddiu 2, 0, 36               # vi2: the next colour
    u_bc    0x08, BY, XYZW, 11, 2, 1  # MADDy vf11, vf2, vf1y: first column = cos e1 + sin vf2
    l_iaddiu 5, 0, 128              # vi5: the packet
    u_accbc 0x1BC, BY, XYZW, 10, 1  # MULAy ACC, vf10, vf1y
    l_iaddiu 3, 0, 129              # vi3: the packet's next quadword
    u_bc    0x0C, BX, XYZW, 12, 2, 1  # MSUBx vf12, vf2, vf1x: third column = sin e1 - cos vf2
    l_iaddiu 4, 0, 12               # vi4: triangles left
    u_nop
    l_sq    XYZW, 9, 5, 0           # the tag at the packet's head
    u_nop
solid_triangle:
    l_lqi   XYZW, 13, 1             # vf13-vf15: the triangle's vertices
    u_nop
    l_lqi   XYZW, 14, 1
    u_nop
    l_lqi   XYZW, 15, 1
    u_nop
    .irp    k, 0, 1, 2              # vf16+k = R v + offset
    l_nop
    u_accbc 0x1BC, BX, XYZW, 11, 13+\k  # MULAx ACC, vf11, v.x
    l_nop
    u_accbc 0x0BC, BY, XYZW, 3, 13+\k   # MADDAy ACC, vf3, v.y
    l_nop
    u_accbc 0x0BC, BZ, XYZW, 12, 13+\k  # MADDAz ACC, vf12, v.z
    l_nop
    u_bc    0x08, BW, XYZW, 16+\k, 4, 0  # MADDw vf16+k, vf4, vf0w
    .endr
    l_nop
    u_vec   0x2C, XYZ, 19, 17, 16   # SUB vf19 = P1 - P0
    l_nop
    u_vec   0x2C, XYZ, 20, 18, 16   # SUB vf20 = P2 - P0
    l_nop
    u_opmula 19, 20                 # OPMULA ACC, vf19, vf20
    l_nop
    u_vec   0x2E, XYZ, 21, 20, 19   # OPMSUB vf21 = vf19 x vf20: the normal, 4 long
    l_nop
    u_vec   0x2A, XYZ, 22, 21, 5    # MUL vf22 = normal * light / 4
    l_nop
    u_bc    0x00, BY, X, 22, 22, 22  # ADDy.x
    l_nop
    u_bc    0x00, BZ, X, 22, 22, 22  # ADDz.x: vf22x = the cosine to the light
    l_nop
    u_bc    0x10, BX, X, 22, 22, 0  # MAXx.x with vf0x: faces turned away get none
    l_nop
    u_bc    0x18, BX, X, 22, 22, 8  # MULx.x by the diffuse level
    l_nop
    u_bc    0x00, BY, X, 22, 22, 8  # ADDy.x the ambient level: vf22x = the triangle's light
    .irp    k, 0, 1, 2              # vf23+k: the lit colours, as integers
    l_lqi   XYZW, 23+\k, 2
    u_nop
    l_nop
    u_conv  0x13C, XYZW, 23+\k, 23+\k  # ITOF0
    l_nop
    u_bc    0x18, BX, XYZ, 23+\k, 23+\k, 22  # MULx.xyz by the light
    l_nop
    u_conv  0x17C, XYZW, 23+\k, 23+\k  # FTOI0
    .endr
    .irp    k, 0, 1, 2              # project, then store RGBAQ and XYZ2
    l_div   0, BW, 16+\k, BZ        # Q = 1 / depth
    u_nop
    l_waitq
    u_nop
    l_nop
    u_vec   0x1C, XYZW, 26, 6, 0    # MULq vf26 = projection * Q
    l_nop
    u_vec   0x2A, X|Y, 26, 26, 16+\k  # MUL.xy by x, y
    l_nop
    u_vec   0x28, X|Y, 26, 26, 7    # ADD.xy the centre
    l_nop
    u_conv  0x17D, X|Y, 27, 26      # FTOI4.xy: x, y in sixteenths
    l_nop
    u_conv  0x17C, Z|W, 27, 26      # FTOI0.zw: the depth, and a clear w (the vertex kicks)
    l_sqi   XYZW, 23+\k, 3
    u_nop
    l_sqi   XYZW, 27, 3
    u_nop
    .endr
    l_isubiu 4, 4, 1
    u_nop
    l_nop
    u_nop
    l_ibne  4, 0, solid_triangle
    u_nop
    l_nop                           # the branch's delay slot
    u_nop
    l_xgkick 5                      # the packet to PATH1
    u_nop   EBIT
    l_nop
    u_nop
solid_program_end:
