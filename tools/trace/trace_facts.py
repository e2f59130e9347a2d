"""The program's texts, codes and regions that the reader names. Written by
make_trace_facts.py from the tests' table; do not edit (the test trace.facts fails
when this differs from the table)."""

SERIAL = b'2025'
# By first sector: kind, base address, size in bytes.
REGIONS = {0: ('1A60', 0x000000, 0x0A0000), 10: ('1A65', 0x0A0000, 0x060000), 16: ('1A70', 0x100000, 0x0E0000)}
# The text of each box the reader names.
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
}
# The fatal stop's words (without their trailing blanks), by code.
FATAL_WORDS = {1: 'SPI Speed error', 2: 'Select Flash error', 3: 'Boot error', 4: 'Flash Read error', 5: 'Write error', 6: 'Chip Erase error', 7: 'Chip Write error', 8: 'Chip Erase error'}
# The fatal code of each kind of failure.
FatalSpeed = 1
FatalMode = 5
FatalErase = 6
FatalImage = 7
