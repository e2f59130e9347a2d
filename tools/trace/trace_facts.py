"""The program's texts, codes, frames, kinds and bounds that the reader names,
under the tests' table's names. Written by make_trace_facts.py from the
table; do not edit (the test trace.facts fails when this differs from the
table)."""

SERIAL = b'2025'
MainImage = 'SORVIK-FPGA-1.45-1013.bin'
OsdParts = ('SORVIK.0.1.OSD.01.bin', 'SORVIK.0.1.OSD.02.bin', 'SORVIK.0.1.OSD.03.bin', 'SORVIK.0.1.OSD.04.bin')
# By first sector: kind, base address, size in bytes.
REGIONS = {0: ('1A60', 0x000000, 0x0A0000), 10: ('1A65', 0x0A0000, 0x060000), 16: ('1A70', 0x100000, 0x0E0000)}
SectorBytes = 0x10000
# The text of each box the reader names (%s: a file's name).
BOXES = {
    'SerialStringBox': 'Error retrieving serial string!',
    'NotConnectedBox': 'Usb device not connected!',
    'OpenFailedBox': 'Usb device could not be opened!',
    'CloseFailedBox': 'Unable to close device handle!',
    'SendFailedBox': 'Error Sending Code',
    'QueueFailedBox': 'Error Checking Queue',
    'ReadFailedBox': 'Error Reading Data',
    'ModeFailedBox': 'ERROR Resetting FPGA!',
    'SpeedFailedBox': 'ERROR Selecting Speed!',
    'WriteEnableFailedBox': 'ERROR Write Enable!',
    'SectorEraseFailedBox': 'Sector erase error!',
    'FlashWriteFailedBox': 'Flash Write ERROR!',
    'FatalBox': ' ',
    'UpdateOkBox': 'FLASH update ok ',
    'FileMissingBox': 'Input file %s not found',
}
WrongId = 'Wrong ID\n'  # the line on standard output
# The fatal stop's words (without their trailing blanks), by code.
FATAL_WORDS = {1: 'SPI Speed error', 2: 'Select Flash error', 3: 'Boot error', 4: 'Flash Read error', 5: 'Write error', 6: 'Chip Erase error', 7: 'Chip Write error', 8: 'Chip Erase error'}
# The fatal code of each kind of failure.
FatalSpeed = 1
FatalMode = 5
FatalErase = 6
FatalImage = 7
# The modes by code, and each mode's code by its name.
MODES = {0xD6: 'Normal', 0xD8: 'Reset', 0xD9: 'Write', 0xDB: 'Update', 0xDC: 'UpdateOk'}
Normal = 0xD6
Reset = 0xD8
Write = 0xD9
Update = 0xDB
UpdateOk = 0xDC
# The frames (one built from an argument: for 0) and the replies that accept them.
ControllerFrame = b'\x01\x01\x00'
ReadyQuery = b'\x01\x01\xda'
ReadyAnswer = b'\xda\x01'
WriteEnable = b'\x00\x04\xd0\x06'
EraseFrame = b'\x00\x07\xd0\xd8\x00\x00\x00'
StatusRead = b'\x01\x01\xd0\x05'
ProgramFrame = b'\x00\x00\xd7\x02\x00\x00\x00\x00'
SpeedCode = 0xD5
WriteEnableReply = 0x26
StatusBusy = 0x01
ProgramAck = 0xD7


class kind:
    """The frame kinds, as the simulated unit's settings and trace name them."""
    Mode = 'mode'
    Speed = 'speed'
    Ready = 'ready'
    WriteEnable = 'write_enable'
    Erase = 'erase'
    Status = 'status'
    Program = 'program'
    Any = 'frame'


# Pauses and bounds, in ms.
ReplyWindowMs = 2000
EraseGiveUpMs = 10000
PauseMs = 1000
ReadyPauseMs = 10
ErasePauseMs = 3
StatusPauseMs = 1
