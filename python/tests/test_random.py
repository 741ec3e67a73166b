"""zuv.BitGenerator driving numpy's Generator, shared by threads and failing on a sick device,
and zuv.Random. The emulated device is seeded, so every statistic here is the same at each run:
each is checked against its critical value at a significance of 0.001."""

import math
import threading

import numpy
import pytest

import zuv


def seeded(seed, **settings):
    extra = "".join(f",{key}={value}" for key, value in settings.items())
    return zuv.Device(f"emu:seed={seed}{extra}")


def test_generator_integers_pass_chi_square():
    generator = numpy.random.Generator(zuv.BitGenerator(seeded(11)))
    values = generator.integers(0, 10, size=10**6)
    counts = numpy.bincount(values, minlength=10)
    expected = len(values) / 10
    chi_square = float(((counts - expected) ** 2 / expected).sum())
    # 9 degrees of freedom: 27.877 at p = 0.001.
    assert chi_square < 27.877, counts
    assert counts.sum() == 10**6 and values.min() == 0 and values.max() == 9


def test_generator_normals_pass_kolmogorov_smirnov():
    generator = numpy.random.Generator(zuv.BitGenerator(seeded(12)))
    sample = numpy.sort(generator.normal(size=200000))
    normal_cdf = 0.5 * (1 + numpy.vectorize(math.erf)(sample / math.sqrt(2)))
    n = len(sample)
    distance = max((numpy.arange(1, n + 1) / n - normal_cdf).max(), (normal_cdf - numpy.arange(n) / n).max())
    # The asymptotic critical value at p = 0.001.
    assert distance * math.sqrt(n) < 1.9495
    assert abs(sample.mean()) < 0.01 and abs(sample.std() - 1) < 0.01


def test_bit_generator_is_the_device_stream_buffered():
    # The bit generator's bytes are the device's continuous stream (its first window is healthy),
    # whatever sizes they are taken in.
    with seeded(5) as device:
        device.start()
        stream = device.read(300000)
    bit_generator = zuv.BitGenerator(seeded(5))
    taken = bit_generator.random_bytes(3) + bit_generator.random_raw().to_bytes(8, "little")
    taken += bit_generator.random_raw(20000).tobytes() + bit_generator.random_bytes(100000)
    taken += numpy.random.Generator(bit_generator).integers(0, 2**64 - 1, 1000, numpy.uint64, True).tobytes()
    assert stream.startswith(taken) and bit_generator.withheld == 0
    assert bit_generator.bytes_used == len(taken)


def test_threads_sharing_one_bit_generator_get_each_number_once():
    total, threads = 400000, 4
    reference = zuv.BitGenerator(seeded(21)).random_raw(total)
    shared = zuv.BitGenerator(seeded(21))
    generator = numpy.random.Generator(shared)
    parts = [[] for _ in range(threads)]
    start = threading.Barrier(threads)

    def draw(index):
        start.wait()
        for _ in range(total // threads // 1000):
            # The full range of 64 bits: numpy hands on each raw number as it is.
            parts[index].append(generator.integers(0, 2**64 - 1, size=1000, dtype=numpy.uint64, endpoint=True))

    workers = [threading.Thread(target=draw, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    drawn = numpy.concatenate([numpy.concatenate(part) for part in parts])
    # Every number of the stream once: none lost, none twice, none made up.
    assert numpy.array_equal(numpy.sort(drawn), numpy.sort(reference))


def test_sick_device_fails_the_bit_generator():
    # Every sample reads the same code: the device's health tests fail and the host's own with them.
    bit_generator = zuv.BitGenerator(seeded(3, stuck=2048, startup_ms=0))
    with pytest.raises(zuv.HealthError, match="windows in a row"):
        bit_generator.random_bytes(16)
    assert bit_generator.withheld == 4
    # numpy's calls meet the same failure, and so does every draw after it.
    generator = numpy.random.Generator(bit_generator)
    with pytest.raises(Exception) as failed:
        generator.random(10)
    chain = failed.value
    while not isinstance(chain, zuv.HealthError) and chain.__cause__ is not None:
        chain = chain.__cause__
    assert isinstance(chain, zuv.HealthError)
    with pytest.raises(zuv.HealthError):
        bit_generator.random_raw()


def test_fault_after_the_start_is_withheld():
    # Healthy at first, then stuck: the first draws are served, the fault ends the stream.
    bit_generator = zuv.BitGenerator(seeded(4, stuck=2048, fault_at=2000000, startup_ms=0), buffer_size=1 << 16)
    assert len(bit_generator.random_bytes(100000)) == 100000
    with pytest.raises(zuv.HealthError):
        bit_generator.random_bytes(8 << 20)


def test_library_failure_while_refilling_raises_error():
    with pytest.raises(zuv.Error) as failed:
        zuv.BitGenerator(seeded(1, get_config=-7)).random_bytes(1)
    assert failed.value.result == -7
    bit_generator = zuv.BitGenerator(seeded(1, read_continuous=-4, startup_ms=0))
    with pytest.raises(zuv.Error) as timed_out:
        bit_generator.random_bytes(1)
    assert timed_out.value.name == "ZUV_ERR_TIMEOUT"


def test_random_draws_from_its_source():
    reference = zuv.BitGenerator(seeded(8)).random_bytes(64)
    rng = zuv.Random(seeded(8))
    assert rng.randbytes(64) == reference
    rng = zuv.Random(zuv.BitGenerator(seeded(8)))
    # getrandbits takes whole bytes, little-endian, and keeps the top k bits of them.
    assert rng.getrandbits(12) == int.from_bytes(reference[:2], "little") >> 4
    assert rng.getrandbits(64) == int.from_bytes(reference[2:10], "little")
    value = rng.random()
    assert value == (int.from_bytes(reference[10:17], "little") >> 3) * 2.0**-53 and 0 <= value < 1
    draw = rng.sample(range(1, 50), 6)
    assert len(set(draw)) == 6 and all(1 <= n <= 49 for n in draw)
    # Stateless, as random.SystemRandom: seeding changes nothing, the state cannot be had.
    rng.seed(1)
    assert rng.randbytes(8) != zuv.Random(seeded(8)).randbytes(8)
    with pytest.raises(NotImplementedError):
        rng.getstate()
    with pytest.raises(NotImplementedError):
        rng.setstate(None)


def test_random_without_a_source_takes_the_environment(monkeypatch):
    monkeypatch.delenv("ZUV_DEVICE", raising=False)
    monkeypatch.delenv("ZUV_SHARE", raising=False)
    with pytest.raises(ValueError, match="needs a source"):
        zuv.Random()
    monkeypatch.setenv("ZUV_DEVICE", "emu:seed=8")
    assert zuv.Random().randbytes(64) == zuv.BitGenerator(seeded(8)).random_bytes(64)
