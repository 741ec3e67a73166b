"""zuv.Device: the library's operations against the emulated device in this process and against
zuv-emulator over TCP on loopback, results as exceptions, and the bytes zuv-cli reads."""

import hashlib
import socket

import numpy
import pytest

import zuv

from conftest import zuv_cli


@pytest.fixture(params=["emu", "tcp"])
def open_device(request, emulator):
    """Opens a device with the given emulator settings, in-process or behind zuv-emulator."""
    opened = []

    def make(settings="startup_ms=0"):
        if request.param == "emu":
            device = zuv.Device(f"emu:{settings}" if settings else "emu")
        else:
            device = zuv.Device(emulator(settings), "tcpudp")
        opened.append(device)
        return device

    yield make
    for device in opened:
        device.close()


def test_records_configuration_and_reads(open_device):
    device = open_device()
    assert device.status().initialized == 1
    info = device.info()
    assert info.serial and info.hw_info and isinstance(info.fw_version, int)
    config = device.config()
    assert isinstance(config, zuv.Config)
    changed = device.change_config(n_lsbits=config.n_lsbits - 1, hash_input_size=config.hash_input_size + 8)
    assert device.config() == changed != config
    before = device.statistics().generated_bytes
    assert len(device.read(1000)) == 1000
    device.start()
    assert device.streaming
    # The device answers no status while it streams.
    with pytest.raises(zuv.Error) as refused:
        device.status()
    assert (refused.value.result, refused.value.name) == (-6, "ZUV_ERR_NACK")
    array = numpy.zeros(50000, dtype=numpy.uint32)
    assert device.readinto(array) == 200000
    assert numpy.count_nonzero(array) > 49000
    device.stop()
    assert device.statistics().generated_bytes >= before + 201000
    device.reset()
    assert device.config() == changed


def test_hash_test_and_firmware_update(open_device):
    data = bytes(range(256)) * 13  # spans three chunks, the last a short one
    device = open_device("startup_ms=0,fw_refusals=2")
    assert device.hash_test(data) == hashlib.sha256(data).digest()
    image = bytes(5000)
    assert device.update_init(len(image)).remaining == len(image)
    # Each chunk is refused twice and taken on the third try.
    assert device.update_firmware(image).remaining == 0


def test_firmware_chunk_refused_every_time_raises(open_device):
    device = open_device("startup_ms=0,fw_refusals=6")
    with pytest.raises(zuv.Error) as refused:
        device.update_firmware(bytes(3000))
    assert refused.value.result == -6


@pytest.mark.parametrize(
    "operation, result, call",
    [
        ("get_status", -4, lambda d: d.status()),
        ("get_info", -7, lambda d: d.info()),
        ("get_config", -8, lambda d: d.config()),
        ("set_config", -6, lambda d: d.set_config(d.config())),
        ("get_statistics", -2, lambda d: d.statistics()),
        ("start", -6, lambda d: d.start()),
        ("read_continuous", -4, lambda d: d.read(10, continuous=True)),
        ("stop", -7, lambda d: d.stop()),
        ("reset", -8, lambda d: d.reset()),
        ("hash_test_init", -6, lambda d: d.hash_test(b"x")),
        ("hash_test_accumulate", -2, lambda d: d.hash_test(b"x")),
        ("update_init", -6, lambda d: d.update_init(10)),
        ("update_chunk", -4, lambda d: d.update_chunk(b"x")),
    ],
)
def test_results_raise_error_with_number_and_name(operation, result, call):
    with zuv.Device(f"emu:startup_ms=0,{operation}={result}") as device:
        with pytest.raises(zuv.Error) as failed:
            call(device)
    assert failed.value.result == result
    assert failed.value.name == zuv.RESULTS[result][0]
    assert failed.value.operation == f"zuv_{'' if operation == 'read_continuous' else 'cmd_'}{operation}"


def test_opening_failures_raise_error():
    with pytest.raises(zuv.Error) as bad_setting:
        zuv.Device("emu:no_such_key=1")
    assert bad_setting.value.name == "ZUV_ERR_INVALID_ARGUMENT"
    with pytest.raises(zuv.Error) as forced:
        zuv.Device("emu:init=-9")
    assert forced.value.name == "ZUV_ERR_NO_SUCH_DEVICE"
    # A network name on the serial interface does not suit it.
    with pytest.raises(zuv.Error) as unsuited:
        zuv.Device("127.0.0.1:9", "serial")
    assert unsuited.value.result == -2
    # A port bound but not listening refuses the connection.
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        with pytest.raises(zuv.Error) as refused:
            zuv.Device(f"127.0.0.1:{bound.getsockname()[1]}")
    assert refused.value.name == "ZUV_ERR_REFUSED"
    with pytest.raises(ValueError):
        zuv.Device("emu", "usb")


def test_closed_device_refuses_calls():
    device = zuv.Device("emu:startup_ms=0")
    with device:
        device.read(4)
    assert device.closed
    device.close()
    with pytest.raises(zuv.Error):
        device.status()
    with pytest.raises(ValueError):
        device.read(4)


@pytest.mark.parametrize("seed", [7, 1234567])
def test_seeded_bytes_equal_zuv_cli(tmp_path, seed):
    name = f"emu:seed={seed}"
    continuous = tmp_path / "continuous"
    assert zuv_cli("-d", name, "--start", "-r", "300000", "--stop", "-o", str(continuous)).returncode == 0
    with zuv.Device(name) as device:
        device.start()
        assert device.read(300000) == continuous.read_bytes()
    # Straight into a numpy array and a slice of a bytearray, the same bytes.
    with zuv.Device(name) as device:
        device.start()
        array = numpy.empty(75000, dtype=numpy.uint32)
        device.readinto(array)
        assert array.tobytes() == continuous.read_bytes()
    with zuv.Device(name) as device:
        device.start()
        buffer = bytearray(300010)
        device.readinto(memoryview(buffer)[10:])
        assert buffer[10:] == continuous.read_bytes() and buffer[:10] == bytes(10)
    # One-shot requests of more than 65535 bytes, as zuv-cli makes them without --start.
    one_shot = tmp_path / "one-shot"
    assert zuv_cli("-d", name + ",pool_size=65535", "-r", "70000", "-o", str(one_shot)).returncode == 0
    with zuv.Device(name + ",pool_size=65535") as device:
        assert device.read(70000) == one_shot.read_bytes()


def test_readinto_refuses_what_it_cannot_fill_in_place():
    with zuv.Device("emu:startup_ms=0") as device:
        device.start()
        with pytest.raises((TypeError, BufferError)):
            device.readinto(b"read-only")
        with pytest.raises((TypeError, BufferError, ValueError)):
            device.readinto(numpy.zeros((8, 8), dtype=numpy.uint8)[:, ::2])
        with pytest.raises(ValueError):
            device.read(-1)
        assert device.read(0) == b""
