import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.BufferedInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;

/**
 * The multi-threaded workloads of the agent's overhead benchmark. Each mode
 * prints "time-ms: T", the wall time of its timed part (after its warm-up),
 * on standard output.
 *
 * <ul>
 *   <li>calls THREADS CALLS: each of THREADS threads calls the same small
 *       static methods CALLS times in a loop (the work per thread fixed),
 *       after a warm-up of a tenth of that;
 *   <li>streams PARALLELISM SIZE: a parallel stream (map, filter, concurrent
 *       grouping) and Arrays.parallelSort over SIZE strings, in a pool of
 *       PARALLELISM threads, twice, the second timed;
 *   <li>server THREADS PORT_FILE: the JDK's HTTP server on loopback with a
 *       pool of THREADS threads, its port written to PORT_FILE; it stops at
 *       the request /stop;
 *   <li>load PORT CONNECTIONS WARMUP REQUESTS: a load client with
 *       CONNECTIONS keep-alive connections, each sending WARMUP requests and
 *       then REQUESTS timed ones, every response read whole and checked.
 * </ul>
 */
public final class Workloads {
    private Workloads() {}

    // (a) Small methods that every thread calls.
    static final class Small {
        static int step(int i) {
            return (i ^ (i >>> 3)) & 7;
        }

        static int mix(int a, int b) {
            return a * 31 + step(b);
        }
    }

    static long callLoop(int calls) {
        int acc = 0;
        for (int i = 0; i < calls; i++) acc = Small.mix(acc, i);
        return acc;
    }

    static long runThreads(int threads, int calls) throws InterruptedException {
        long[] sinks = new long[threads * 16];
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            int slot = t * 16;
            workers[t] = new Thread(() -> sinks[slot] = callLoop(calls));
        }
        long start = System.nanoTime();
        for (Thread worker : workers) worker.start();
        for (Thread worker : workers) worker.join();
        long elapsed = System.nanoTime() - start;
        long sum = 0;
        for (long sink : sinks) sum += sink;
        if (sum == 42) System.out.println("unlikely");
        return elapsed;
    }

    static void calls(int threads, int calls) throws InterruptedException {
        runThreads(threads, calls / 10);
        printTime(runThreads(threads, calls));
    }

    // (b) Parallel streams and a parallel sort.
    static String[] words(int size) {
        String[] words = new String[size];
        long seed = 42;
        for (int i = 0; i < size; i++) {
            seed = seed * 6364136223846793005L + 1442695040888963407L;
            words[i] = Long.toString(seed >>> 20, 36);
        }
        return words;
    }

    static long streamRound(String[] words) {
        long start = System.nanoTime();
        List<String> list = Arrays.asList(words);
        ConcurrentMap<Integer, Long> byLength = list.parallelStream()
                .map(w -> w.toUpperCase())
                .filter(w -> w.charAt(0) != 'Z')
                .collect(Collectors.groupingByConcurrent(String::length, Collectors.counting()));
        String[] copy = words.clone();
        Arrays.parallelSort(copy);
        long elapsed = System.nanoTime() - start;
        if (byLength.isEmpty() || copy[0].compareTo(copy[copy.length - 1]) > 0) System.out.println("wrong");
        return elapsed;
    }

    static void streams(int parallelism, int size) throws Exception {
        String[] words = words(size);
        int common = ForkJoinPool.commonPool().getParallelism();
        if (common != parallelism) {
            throw new IllegalStateException("run with -Djava.util.concurrent.ForkJoinPool.common.parallelism="
                    + parallelism + " (the common pool has " + common + ")");
        }
        streamRound(words);
        printTime(streamRound(words));
    }

    // (c) The JDK's HTTP server.
    static void server(int threads, Path portFile) throws Exception {
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 64);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        server.setExecutor(pool);
        server.createContext("/work", Workloads::answer);
        Object stopped = new Object();
        server.createContext("/stop", exchange -> {
            reply(exchange, "stopping\n");
            synchronized (stopped) {
                stopped.notifyAll();
            }
        });
        server.start();
        Files.writeString(portFile, Integer.toString(server.getAddress().getPort()));
        synchronized (stopped) {
            stopped.wait();
        }
        server.stop(0);
        pool.shutdown();
        pool.awaitTermination(10, TimeUnit.SECONDS);
    }

    static void answer(HttpExchange exchange) throws IOException {
        String query = exchange.getRequestURI().getQuery();
        int n = query == null ? 0 : Integer.parseInt(query.substring(query.indexOf('=') + 1));
        Map<String, List<String>> headers = exchange.getRequestHeaders();
        StringBuilder body = new StringBuilder();
        List<Integer> digits = new ArrayList<>();
        for (int k = n; k > 0; k /= 10) digits.add(k % 10);
        body.append("n=").append(n).append(" digits=").append(digits).append(" headers=").append(headers.size());
        body.append(" hex=").append(Integer.toHexString(n * 2654435761L > 0 ? n : -n)).append('\n');
        reply(exchange, body.toString());
    }

    static void reply(HttpExchange exchange, String text) throws IOException {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        exchange.getResponseHeaders().add("Content-Type", "text/plain");
        exchange.sendResponseHeaders(200, bytes.length);
        try (OutputStream out = exchange.getResponseBody()) {
            out.write(bytes);
        }
    }

    static void load(int port, int connections, int warmup, int requests) throws Exception {
        Thread[] clients = new Thread[connections];
        long[] ended = new long[connections];
        Throwable[] failure = new Throwable[1];
        java.util.concurrent.CyclicBarrier warmed = new java.util.concurrent.CyclicBarrier(connections + 1);
        for (int c = 0; c < connections; c++) {
            int connection = c;
            clients[c] = new Thread(() -> {
                try (Socket socket = new Socket(InetAddress.getLoopbackAddress(), port)) {
                    socket.setTcpNoDelay(true);
                    OutputStream out = socket.getOutputStream();
                    InputStream in = new BufferedInputStream(socket.getInputStream());
                    for (int i = 0; i < warmup; i++) request(out, in, connection * 1_000_000 + i);
                    warmed.await();
                    for (int i = 0; i < requests; i++) request(out, in, connection * 1_000_000 + i);
                    ended[connection] = System.nanoTime();
                } catch (Throwable e) {
                    synchronized (failure) {
                        failure[0] = e;
                    }
                    warmed.reset();
                }
            });
            clients[c].start();
        }
        warmed.await();
        long start = System.nanoTime();
        for (Thread client : clients) client.join();
        if (failure[0] != null) throw new IllegalStateException("a load connection failed", failure[0]);
        long last = 0;
        for (long end : ended) last = Math.max(last, end);
        printTime(last - start);
        try (Socket socket = new Socket(InetAddress.getLoopbackAddress(), port)) {
            socket.getOutputStream().write(
                    "GET /stop HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
            socket.getInputStream().readAllBytes();
        }
    }

    /** One request on a keep-alive connection, its answer read whole and checked. */
    static void request(OutputStream out, InputStream in, int n) throws IOException {
        out.write(("GET /work?n=" + n + " HTTP/1.1\r\nHost: localhost\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
        out.flush();
        StringBuilder head = new StringBuilder();
        while (!(head.length() >= 4 && head.substring(head.length() - 4).equals("\r\n\r\n"))) {
            int b = in.read();
            if (b < 0) throw new IOException("the server closed the connection");
            head.append((char) b);
        }
        String lower = head.toString().toLowerCase();
        int at = lower.indexOf("content-length:");
        if (!lower.startsWith("http/1.1 200") || at < 0) throw new IOException("bad answer: " + head);
        int length = Integer.parseInt(lower.substring(at + 15, lower.indexOf('\r', at)).trim());
        byte[] body = in.readNBytes(length);
        if (body.length != length || !new String(body, StandardCharsets.UTF_8).startsWith("n=" + n + " "))
            throw new IOException("bad body for " + n);
    }

    static void printTime(long nanos) {
        System.out.printf("time-ms: %.1f%n", nanos / 1e6);
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "calls" -> calls(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
            case "streams" -> streams(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
            case "server" -> server(Integer.parseInt(args[1]), Path.of(args[2]));
            case "load" -> load(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Integer.parseInt(args[3]),
                    Integer.parseInt(args[4]));
            default -> throw new IllegalArgumentException(args[0]);
        }
    }
}
